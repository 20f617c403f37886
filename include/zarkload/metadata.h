// Metadata values as a container stores them: integers of 8 to 64 bits,
// signed or not, 32- and 64-bit floats, booleans, UTF-8 strings, and arrays
// of any one of these, arrays of arrays included, to any depth.
//
// A metadata_item keeps the type the file gives the value, so a u8 stays a
// u8; the accessors convert only where nothing is lost (any integer to
// int64_t when it fits, any float or integer to double). An accessor asked
// for a type the value does not have throws zarkload::error (invalid_argument)
// naming both types.
//
//     std::optional<zarkload::metadata_item> v = c.metadata("tokenizer.ggml.tokens");
//     if (v && v->type() == zarkload::metadata_type::array)
//         for (const zarkload::metadata_item &token : v->items()) use(token.as_string());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zarkload/error.h>

namespace zarkload {

// A value's type; the numbers are the type codes the file stores. An empty
// array may carry any element code, even one without a name here.
enum class metadata_type : uint32_t {
    u8 = 0,
    i8 = 1,
    u16 = 2,
    i16 = 3,
    u32 = 4,
    i32 = 5,
    u64 = 6,
    i64 = 7,
    f32 = 8,
    f64 = 9,
    boolean = 10,
    string = 11,
    array = 12,
};

// "u8", ..., "f64", "bool", "string", "array"; "unknown" for other codes.
const char *metadata_type_name(metadata_type type);

// One metadata value, read-only. Copies share the value, so they are cheap;
// nothing here recurses over nested arrays, however deep a file nests them.
class metadata_item {
public:
    metadata_type type() const;
    bool is_integer() const;  // u8 to i64
    bool is_float() const;    // f32 or f64

    // Integers of any width whose value fits the result type.
    int64_t as_int64() const;
    uint64_t as_uint64() const;
    // A float (an f32 widened exactly) or an integer (to the nearest double).
    double as_double() const;
    bool as_bool() const;
    const std::string &as_string() const;

    // Arrays: the elements' type as stored, their number, one element, and
    // all of them in order. Each throws for a value that is no array;
    // at() also for a position past the end.
    metadata_type element_type() const;
    size_t size() const;
    metadata_item at(size_t position) const;
    std::vector<metadata_item> items() const;

private:
    struct tree;
    // Builds items from the library's own parse of a container.
    friend struct metadata_item_builder;
    metadata_item(std::shared_ptr<const tree> tree, size_t node);

    std::shared_ptr<const tree> tree_;
    size_t node_;
};

}  // namespace zarkload
