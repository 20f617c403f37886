// Typed metadata values: the self-describing encoding that every metadata
// section (container, footer overlay, ZARKKV) stores its key/value entries in.
//
// A value is a u32 type code and its payload. Codes 0-9 are fixed-width
// integers and floats, 10 a boolean byte, 11 a string with a u64 byte length,
// 12 an array: u32 element code, u64 count, then the bare element payloads.
// An entry is a key (u64 length, UTF-8 bytes) followed by a typed value.
// Values are read into metadata_value trees and written back from them; a
// section is a metadata_list, its entries in file order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "format/binary.h"

namespace zarkload {

// Type codes of typed values.
inline constexpr uint32_t value_u8 = 0;
inline constexpr uint32_t value_i8 = 1;
inline constexpr uint32_t value_u16 = 2;
inline constexpr uint32_t value_i16 = 3;
inline constexpr uint32_t value_u32 = 4;
inline constexpr uint32_t value_i32 = 5;
inline constexpr uint32_t value_u64 = 6;
inline constexpr uint32_t value_i64 = 7;
inline constexpr uint32_t value_f32 = 8;
inline constexpr uint32_t value_f64 = 9;
inline constexpr uint32_t value_bool = 10;
inline constexpr uint32_t value_string = 11;
inline constexpr uint32_t value_array = 12;

// Section kinds named in duplicate-key messages.
inline constexpr const char *metadata_kind_container = "metadata";
inline constexpr const char *metadata_kind_overlay = "footer overlay metadata";

// One typed value. Integers keep their stored width and signedness in
// `type`; `bits` holds them sign- or zero-extended to 64 bits (a bool as 0
// or 1). Floats (f32 and f64) are in `real`; strings in `text`; an array
// has its element code in `element_type` and its elements in `items`.
struct metadata_value {
    uint32_t type = value_u64;
    uint64_t bits = 0;
    double real = 0;
    std::string text;
    uint32_t element_type = value_string;
    std::vector<metadata_value> items;

    metadata_value() = default;
    metadata_value(const metadata_value &) = default;
    metadata_value(metadata_value &&) noexcept = default;
    metadata_value &operator=(const metadata_value &) = default;
    metadata_value &operator=(metadata_value &&) noexcept = default;
    // Arrays of arrays may nest hundreds of thousands deep: they are taken
    // apart without recursion.
    ~metadata_value();

    static metadata_value unsigned_int(uint64_t v, uint32_t type = value_u64);
    static metadata_value signed_int(int64_t v, uint32_t type = value_i64);
    static metadata_value floating(double v, uint32_t type = value_f64);
    static metadata_value boolean(bool v);
    static metadata_value string(std::string v);
    static metadata_value array(uint32_t element_type, std::vector<metadata_value> items = {});

    bool is_integer() const { return type <= value_i64; }
    bool is_signed() const { return type <= value_i64 && (type & 1) != 0; }
    bool is_float() const { return type == value_f32 || type == value_f64; }
};

// A metadata section: entries in file order, keys distinct.
using metadata_list = std::vector<std::pair<std::string, metadata_value>>;

// The value of `key`, or null.
const metadata_value *find_metadata(const metadata_list &entries, std::string_view key);
metadata_value *find_metadata(metadata_list &entries, std::string_view key);

// A metadata value of one type used where the format needs another (a count
// held as a string, say). `held` is the value's type code and `wanted` what
// the format reads it as: "unsigned integer" or "string".
class metadata_type_error : public error {
public:
    metadata_type_error(const std::string &key, uint32_t held, const char *wanted)
        : error(error_kind::corrupt, "metadata " + key + " is not an " + wanted),
          held_(held), wanted_(wanted) {}
    uint32_t held() const noexcept { return held_; }
    const char *wanted() const noexcept { return wanted_; }
    // Whether the value held is a negative integer (it is no unsigned one).
    bool negative = false;
    // Words a caller that rethrows the error adds after its message.
    std::string suffix;

private:
    uint32_t held_;
    const char *wanted_;
};

// The value read as an unsigned integer: non-negative integers and booleans
// (as 0 or 1) are; anything else throws metadata_type_error naming `key`.
uint64_t metadata_u64(const metadata_value &value, const std::string &key);
// The value read as a string; anything else throws metadata_type_error.
const std::string &metadata_string(const metadata_value &value, const std::string &key);

// Reads the payload of one value of type `code` at the source's position.
// Arrays nest to any depth without native recursion. An unknown code throws
// path + ": unknown " + context + " value type"; a string that is not UTF-8
// throws text_not_utf8 (format/text.h).
metadata_value read_typed_value(byte_source &source, uint32_t code);

// Reads `count` entries in file order. A key that is not UTF-8 throws
// text_not_utf8; a repeated key throws
// path + ": duplicate " + kind + " key: " + key before its value is read.
metadata_list read_metadata_entries(byte_source &source, uint64_t count, const std::string &kind);

// Which values a metadata writer accepts from its caller (see the bindings'
// conversion of Python values).
enum class metadata_values {
    // str, bool, non-negative int, and lists of str or of u32: what
    // zarkload.cpp's writers have always stored.
    legacy,
    // legacy, plus float as code 9, negative int as code 7 and lists of
    // floats (code 9), of negative ints (code 7) or of ints above 0xFFFFFFFF
    // (code 6).
    full,
};

// Appends each entry (key, then typed value) in order; no count.
void append_metadata_entries(byte_appender &out, const metadata_list &entries);

}  // namespace zarkload
