// The C++ API's metadata items: a value and everything nested in it held as
// one flat array of nodes, an array's elements side by side, so that copying,
// reading and releasing an item never recurse.
#include "api/metadata_item.h"

#include <limits>
#include <string>
#include <utility>

namespace zarkload {

namespace {

// One value of a tree.
struct node {
    // Every node carries every field, but only those matching its type hold a value, so each
    // reader checks type before it touches bits, real or text.
    metadata_type type = metadata_type::u64;
    uint64_t bits = 0;  // integers sign- or zero-extended; a bool as 0 or 1
    double real = 0;    // floats
    std::string text;   // strings
    metadata_type element_type = metadata_type::string;
    size_t first = 0;   // an array's elements are nodes [first, first + count)
    size_t count = 0;
};

// Treats every enumerator ordered at or below i64 as an integer type. Floats, bool, string and
// array must therefore sort after it.
bool integer_type(metadata_type t) { return t <= metadata_type::i64; }
// An integer type counts as signed when the underlying value of its enumerator is odd.
bool signed_type(metadata_type t) { return integer_type(t) && (static_cast<uint32_t>(t) & 1) != 0; }

// Produces messages such as "metadata value is string, not an integer".
[[noreturn]] void wrong_type(metadata_type held, const char *wanted) {
    throw error(error_kind::invalid_argument, std::string("metadata value is ") +
                                                  metadata_type_name(held) + ", not " + wanted);
}

}  // namespace

// Items share one tree through a shared_ptr, so copying an item copies a pointer and an index.
// Freeing the last item destroys the flat vector without recursion.
struct metadata_item::tree {
    std::vector<node> nodes;  // the item's own value first
};

// A value outside the listed enumerators, for example one cast from an unexpected format type
// number, is named "unknown".
const char *metadata_type_name(metadata_type type) {
    switch (type) {
    case metadata_type::u8: return "u8";
    case metadata_type::i8: return "i8";
    case metadata_type::u16: return "u16";
    case metadata_type::i16: return "i16";
    case metadata_type::u32: return "u32";
    case metadata_type::i32: return "i32";
    case metadata_type::u64: return "u64";
    case metadata_type::i64: return "i64";
    case metadata_type::f32: return "f32";
    case metadata_type::f64: return "f64";
    case metadata_type::boolean: return "bool";
    case metadata_type::string: return "string";
    case metadata_type::array: return "array";
    }
    return "unknown";
}

// This is a depth-first copy with an explicit stack. For [a, [b, c]], node 0 is reserved first.
// The outer array takes nodes 1 and 2 and pushes its elements. The inner array (node 2) is popped
// next and takes nodes 3 and 4. Then c, b and finally a are filled, giving outer, a, inner, b, c.
metadata_item metadata_item_builder::build(const metadata_value &value) {
    auto tree = std::make_shared<metadata_item::tree>();
    std::vector<node> &nodes = tree->nodes;
    nodes.emplace_back();
    // Values still to copy, each with the node already reserved for it.
    std::vector<std::pair<const metadata_value *, size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        // The pair is copied out before pop_back destroys it.
        const auto [from, at] = pending.back();
        pending.pop_back();
        // The node is built apart and moved in last, because resize below may reallocate nodes and
        // leave a reference to nodes[at] dangling.
        node n;
        // This is a direct cast, so the format's type numbering is taken as the API's.
        n.type = static_cast<metadata_type>(from->type);
        n.bits = from->bits;
        n.real = from->real;
        n.text = from->text;
        if (from->type == value_array) {
            n.element_type = static_cast<metadata_type>(from->element_type);
            n.first = nodes.size();
            n.count = from->items.size();
            // Reserves all of this array's slots at once so its elements stay contiguous, even
            // when nested arrays append their own nodes later.
            nodes.resize(nodes.size() + n.count);
            for (size_t i = 0; i < n.count; ++i) pending.emplace_back(&from->items[i], n.first + i);
        }
        nodes[at] = std::move(n);
    }
    return metadata_item(std::move(tree), 0);
}

metadata_item::metadata_item(std::shared_ptr<const tree> tree, size_t node)
    : tree_(std::move(tree)), node_(node) {}

metadata_type metadata_item::type() const { return tree_->nodes[node_].type; }
bool metadata_item::is_integer() const { return integer_type(type()); }
bool metadata_item::is_float() const {
    return type() == metadata_type::f32 || type() == metadata_type::f64;
}

// Signed values were stored sign-extended, so the reinterpreting cast restores them: an i8 of -1
// holds all ones and returns -1. A u64 of 2^63 exceeds int64_t's maximum and throws.
int64_t metadata_item::as_int64() const {
    const node &n = tree_->nodes[node_];
    if (!integer_type(n.type)) wrong_type(n.type, "an integer");
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!signed_type(n.type) && n.bits > largest) {
        throw error(error_kind::invalid_argument,
                    "metadata value " + std::to_string(n.bits) + " does not fit int64_t");
    }
    return static_cast<int64_t>(n.bits);
}

uint64_t metadata_item::as_uint64() const {
    const node &n = tree_->nodes[node_];
    if (!integer_type(n.type)) wrong_type(n.type, "an integer");
    // A signed type whose stored bits read negative, such as an i32 of -5, cannot be returned
    // unsigned.
    if (signed_type(n.type) && static_cast<int64_t>(n.bits) < 0) {
        throw error(error_kind::invalid_argument,
                    "metadata value " + std::to_string(static_cast<int64_t>(n.bits)) +
                        " is negative, so it does not fit uint64_t");
    }
    return n.bits;
}

double metadata_item::as_double() const {
    const node &n = tree_->nodes[node_];
    if (is_float()) return n.real;
    if (!integer_type(n.type)) wrong_type(n.type, "a number");
    // Integers above 2^53 may round, since a double has a 53-bit significand.
    return signed_type(n.type) ? static_cast<double>(static_cast<int64_t>(n.bits))
                               : static_cast<double>(n.bits);
}

bool metadata_item::as_bool() const {
    const node &n = tree_->nodes[node_];
    if (n.type != metadata_type::boolean) wrong_type(n.type, "a bool");
    return n.bits != 0;
}

const std::string &metadata_item::as_string() const {
    const node &n = tree_->nodes[node_];
    if (n.type != metadata_type::string) wrong_type(n.type, "a string");
    return n.text;
}

metadata_type metadata_item::element_type() const {
    const node &n = tree_->nodes[node_];
    if (n.type != metadata_type::array) wrong_type(n.type, "an array");
    return n.element_type;
}

size_t metadata_item::size() const {
    const node &n = tree_->nodes[node_];
    if (n.type != metadata_type::array) wrong_type(n.type, "an array");
    return n.count;
}

metadata_item metadata_item::at(size_t position) const {
    // size() already throws for a non-array, before the bounds check.
    const size_t count = size();
    if (position >= count) {
        throw error(error_kind::invalid_argument,
                    "metadata array position " + std::to_string(position) + " is past its " +
                        std::to_string(count) + " elements");
    }
    return metadata_item(tree_, tree_->nodes[node_].first + position);
}

std::vector<metadata_item> metadata_item::items() const {
    const size_t count = size();
    const size_t first = tree_->nodes[node_].first;
    std::vector<metadata_item> out;
    out.reserve(count);
    // Each element item shares the same tree; no node data is copied.
    for (size_t i = 0; i < count; ++i) out.push_back(metadata_item(tree_, first + i));
    return out;
}

}  // namespace zarkload
