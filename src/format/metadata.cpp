// Reading typed values into metadata_value trees and writing them back.
#include "format/metadata.h"

#include <cstring>
#include <stdexcept>
#include <set>
#include <vector>

#include "format/text.h"

namespace zarkload {
namespace {

// Smallest number of payload bytes one element of each code occupies; 0 for
// codes that do not exist.
uint64_t min_payload_size(uint32_t code) {
    static constexpr uint8_t widths[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1, 8, 12};
    return code < sizeof(widths) ? widths[code] : 0;
}

// The fixed-width payload of `width` bytes as an unsigned little-endian value.
uint64_t read_bits(byte_source &source, size_t width) {
    uint8_t raw[8];
    source.read(raw, width);
    uint64_t bits = 0;
    for (size_t i = 0; i < width; ++i) bits |= static_cast<uint64_t>(raw[i]) << (8 * i);
    return bits;
}

template <typename To, typename From>
To bit_cast_to(From from) {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

// One non-array value; throws on an unknown code.
metadata_value read_scalar(byte_source &source, uint32_t code, std::string &scratch) {
    switch (code) {
    case value_u8: return metadata_value::unsigned_int(read_bits(source, 1), code);
    case value_i8: return metadata_value::signed_int(static_cast<int8_t>(read_bits(source, 1)), code);
    case value_u16: return metadata_value::unsigned_int(read_bits(source, 2), code);
    case value_i16: return metadata_value::signed_int(static_cast<int16_t>(read_bits(source, 2)), code);
    case value_u32: return metadata_value::unsigned_int(read_bits(source, 4), code);
    case value_i32: return metadata_value::signed_int(static_cast<int32_t>(read_bits(source, 4)), code);
    case value_u64: return metadata_value::unsigned_int(read_bits(source, 8), code);
    case value_i64: return metadata_value::signed_int(static_cast<int64_t>(read_bits(source, 8)), code);
    case value_f32:
        return metadata_value::floating(
            bit_cast_to<float>(static_cast<uint32_t>(read_bits(source, 4))), code);
    case value_f64: return metadata_value::floating(bit_cast_to<double>(read_bits(source, 8)), code);
    case value_bool: return metadata_value::boolean(read_bits(source, 1) != 0);
    case value_string: {
        uint64_t length = source.read_u64();
        std::string_view bytes = source.read_view(length, scratch);
        require_utf8(bytes, source.path(), "metadata text");
        return metadata_value::string(std::string(bytes));
    }
    default:
        source.fail(": unknown " + source.context() + " value type");
    }
}

// A new array for an array header. It gets room for all its elements up
// front only when the bytes they need are known to be present, so a crafted
// count never reserves memory the source could not back. Only a source whose
// every byte is in memory knows that: a descriptor source's size is the
// caller's word, which may claim far more than the file holds, and a block
// source holds only part of its size, so their arrays grow as elements arrive.
metadata_value new_array(const byte_source &source, uint32_t element_code, uint64_t count) {
    metadata_value array = metadata_value::array(element_code);
    uint64_t unit = min_payload_size(element_code);
    uint64_t left = source.size() - source.position();
    if (source.size_is_backed() && unit != 0 && count != 0 && count <= left / unit) {
        array.items.reserve(static_cast<size_t>(count));
    }
    return array;
}

// One array being filled, with the element count its header gave.
struct array_frame {
    metadata_value *array;
    uint64_t count;
};

// Arrays of arrays are filled with an explicit stack: a few MiB of nested
// headers would otherwise recurse hundreds of thousands of frames deep. An
// inner array is filled in place, as the last element of its parent, which
// stays put while it is the innermost one being filled.
metadata_value read_array(byte_source &source, std::string &scratch) {
    uint32_t element_code = source.read_u32();
    uint64_t count = source.read_u64();
    metadata_value root = new_array(source, element_code, count);
    std::vector<array_frame> stack{{&root, count}};
    while (!stack.empty()) {
        array_frame &top = stack.back();
        metadata_value &array = *top.array;
        if (array.items.size() == top.count) {
            stack.pop_back();
            continue;
        }
        if (array.element_type != value_array) {
            array.items.push_back(read_scalar(source, array.element_type, scratch));
            continue;
        }
        uint32_t inner_code = source.read_u32();
        uint64_t inner_count = source.read_u64();
        array.items.push_back(new_array(source, inner_code, inner_count));
        stack.push_back({&array.items.back(), inner_count});
    }
    return root;
}

// ---- Writing ---------------------------------------------------------------

void put_f64(byte_appender &out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    out.put_u64(bits);
}

// The payload of `v` without its type code, read as type `code`.
void put_payload(byte_appender &out, const metadata_value &v, uint32_t code) {
    switch (code) {
    case value_u8: case value_i8: case value_bool: out.put_u8(static_cast<uint8_t>(v.bits)); break;
    case value_u16: case value_i16:
        out.put_u8(static_cast<uint8_t>(v.bits));
        out.put_u8(static_cast<uint8_t>(v.bits >> 8));
        break;
    case value_u32: case value_i32: out.put_u32(static_cast<uint32_t>(v.bits)); break;
    case value_u64: case value_i64: out.put_u64(v.bits); break;
    case value_f32: {
        const float f = static_cast<float>(v.real);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof(bits));
        out.put_u32(bits);
        break;
    }
    case value_f64: put_f64(out, v.real); break;
    case value_string: out.put_length_prefixed(v.text); break;
    case value_array:
        out.put_u32(v.element_type);
        out.put_u64(v.items.size());
        for (const metadata_value &item : v.items) put_payload(out, item, v.element_type);
        break;
    default:
        throw error(error_kind::invalid_argument, "unknown metadata value type code " +
                                                      std::to_string(code));
    }
}

}  // namespace

metadata_value::~metadata_value() {
    if (items.empty()) return;
    std::vector<metadata_value> pending = std::move(items);
    while (!pending.empty()) {
        metadata_value last = std::move(pending.back());
        pending.pop_back();
        for (metadata_value &item : last.items) {
            if (!item.items.empty()) pending.push_back(std::move(item));
        }
        last.items.clear();
    }
}

metadata_value metadata_value::unsigned_int(uint64_t v, uint32_t type) {
    metadata_value m;
    m.type = type;
    m.bits = v;
    return m;
}

metadata_value metadata_value::signed_int(int64_t v, uint32_t type) {
    metadata_value m;
    m.type = type;
    m.bits = static_cast<uint64_t>(v);
    return m;
}

metadata_value metadata_value::floating(double v, uint32_t type) {
    metadata_value m;
    m.type = type;
    m.real = v;
    return m;
}

metadata_value metadata_value::boolean(bool v) {
    metadata_value m;
    m.type = value_bool;
    m.bits = v ? 1 : 0;
    return m;
}

metadata_value metadata_value::string(std::string v) {
    metadata_value m;
    m.type = value_string;
    m.text = std::move(v);
    return m;
}

metadata_value metadata_value::array(uint32_t element_type, std::vector<metadata_value> items) {
    metadata_value m;
    m.type = value_array;
    m.element_type = element_type;
    m.items = std::move(items);
    return m;
}

const metadata_value *find_metadata(const metadata_list &entries, std::string_view key) {
    for (const auto &entry : entries) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

metadata_value *find_metadata(metadata_list &entries, std::string_view key) {
    for (auto &entry : entries) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

uint64_t metadata_u64(const metadata_value &value, const std::string &key) {
    if (value.type == value_bool) return value.bits;
    if (value.is_integer() && !(value.is_signed() && static_cast<int64_t>(value.bits) < 0)) {
        return value.bits;
    }
    metadata_type_error e(key, value.type, "unsigned integer");
    e.negative = value.is_integer();
    throw e;
}

const std::string &metadata_string(const metadata_value &value, const std::string &key) {
    if (value.type != value_string) throw metadata_type_error(key, value.type, "string");
    return value.text;
}

metadata_value read_typed_value(byte_source &source, uint32_t code) {
    std::string scratch;
    if (code == value_array) return read_array(source, scratch);
    return read_scalar(source, code, scratch);
}

metadata_list read_metadata_entries(byte_source &source, uint64_t count, const std::string &kind) {
    metadata_list entries;
    // An ordered set: no crafted run of keys can make its lookups degrade.
    std::set<std::string, std::less<>> seen;
    std::string scratch;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key_length = source.read_u64();
        std::string_view key_bytes = source.read_view(key_length, scratch);
        require_utf8(key_bytes, source.path(), "metadata key");
        std::string key(key_bytes);
        if (!seen.insert(key).second) {
            source.fail(": duplicate " + kind + " key: " + key);
        }
        uint32_t code = source.read_u32();
        metadata_value value = read_typed_value(source, code);
        entries.emplace_back(std::move(key), std::move(value));
    }
    return entries;
}

void append_metadata_entries(byte_appender &out, const metadata_list &entries) {
    for (const auto &[key, value] : entries) {
        out.put_length_prefixed(key);
        out.put_u32(value.type);
        put_payload(out, value, value.type);
    }
}

}  // namespace zarkload
