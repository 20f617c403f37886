// Typed metadata values: the self-describing encoding that every metadata
// section (container, footer overlay, ZARKKV) stores its key/value entries in.
//
// A value is a u32 type code and its payload. Codes 0-9 are fixed-width
// integers and floats, 10 a boolean byte, 11 a string with a u64 byte length,
// 12 an array: u32 element code, u64 count, then the bare element payloads.
// An entry is a key (u64 length, UTF-8 bytes) followed by a typed value.
// Reading and writing build or read Python objects, so the interpreter lock
// must be held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "format/binary.h"

namespace zarkload {

namespace py = pybind11;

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

// Reads the payload of one value of type `code` at the source's position into
// a new Python object. Arrays nest to any depth without native recursion. An
// unknown code throws path + ": unknown " + context + " value type"; invalid
// UTF-8 raises the interpreter's decoding error (py::error_already_set).
py::object read_typed_value(byte_source &source, uint32_t code);

// Reads `count` entries into a new dict in file order. A repeated key throws
// path + ": duplicate " + kind + " key: " + key before its value is read.
py::dict read_metadata_entries(byte_source &source, uint64_t count, const std::string &kind);

// Which Python values a metadata writer stores.
enum class metadata_values {
    // str, bool, non-negative int, and lists of str or of u32: what
    // zarkload.cpp's writers have always stored.
    legacy,
    // legacy, plus float as code 9, negative int as code 7 and lists of
    // floats (code 9), of negative ints (code 7) or of ints above 0xFFFFFFFF
    // (code 6).
    full,
};

// Appends the entries of `entries` in iteration order (no count). Writes str as
// code 11, bool as 10, int as 4 (or 6 above 0xFFFFFFFF), list/tuple as an
// array of strings (empty or first element str) or of u32 (first element int).
// Other values throw "unsupported ZARKKV metadata value type"; an array
// integer above 0xFFFFFFFF throws "ZARKKV metadata array integer exceeds
// UINT32"; keys and elements that do not convert raise pybind11's cast error.
// With metadata_values::full, floats and negative or wide integers are
// stored too (see above).
void append_metadata_entries(byte_appender &out, const py::dict &entries,
                             metadata_values values = metadata_values::legacy);

}  // namespace zarkload
