// Reading typed values into Python objects and writing Python values back.
#include "format/metadata.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/error.h"

namespace zarkload {
namespace {

// Smallest number of payload bytes one element of each code occupies; 0 for
// codes that do not exist.
uint64_t min_payload_size(uint32_t code) {
    static constexpr uint8_t widths[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1, 8, 12};
    return code < sizeof(widths) ? widths[code] : 0;
}

py::object steal_or_throw(PyObject *created) {
    if (created == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(created);
}

py::object decode_utf8(std::string_view bytes) {
    return steal_or_throw(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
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

// A new reference to one non-array value (null with a Python error set when
// a string is not UTF-8); throws on an unknown code.
PyObject *read_scalar(byte_source &source, uint32_t code, std::string &scratch) {
    switch (code) {
    case value_u8: return PyLong_FromUnsignedLong(read_bits(source, 1));
    case value_i8: return PyLong_FromLong(static_cast<int8_t>(read_bits(source, 1)));
    case value_u16: return PyLong_FromUnsignedLong(read_bits(source, 2));
    case value_i16: return PyLong_FromLong(static_cast<int16_t>(read_bits(source, 2)));
    case value_u32: return PyLong_FromUnsignedLong(read_bits(source, 4));
    case value_i32: return PyLong_FromLong(static_cast<int32_t>(read_bits(source, 4)));
    case value_u64: return PyLong_FromUnsignedLongLong(read_bits(source, 8));
    case value_i64: return PyLong_FromLongLong(static_cast<int64_t>(read_bits(source, 8)));
    case value_f32:
        return PyFloat_FromDouble(
            bit_cast_to<float>(static_cast<uint32_t>(read_bits(source, 4))));
    case value_f64: return PyFloat_FromDouble(bit_cast_to<double>(read_bits(source, 8)));
    case value_bool: return PyBool_FromLong(read_bits(source, 1) != 0);
    case value_string: {
        uint64_t length = source.read_u64();
        std::string_view bytes = source.read_view(length, scratch);
        return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    }
    default:
        source.fail(": unknown " + source.context() + " value type");
    }
}

// One array being filled. The list is owned by its parent (or by the caller
// for the outermost one); `presized` lists were created with `count` slots.
struct array_frame {
    PyObject *list;
    uint32_t element_code;
    uint64_t count;
    uint64_t next;
    bool presized;
};

// A new list for an array header. It gets all its slots up front only when
// the bytes its elements need are known to be present, so a crafted count
// never reserves memory the source could not back. Only a source whose every
// byte is in memory knows that: a descriptor source's size is the caller's
// word, which may claim far more than the file holds, and a block source
// holds only part of its size, so their lists grow as elements arrive.
py::object new_array_list(const byte_source &source, uint32_t element_code, uint64_t count,
                          bool &presized) {
    uint64_t unit = min_payload_size(element_code);
    uint64_t left = source.size() - source.position();
    presized = source.size_is_backed() && unit != 0 && count != 0 && count <= left / unit &&
               count <= static_cast<uint64_t>(PY_SSIZE_T_MAX);
    return steal_or_throw(PyList_New(presized ? static_cast<Py_ssize_t>(count) : 0));
}

void store_element(array_frame &frame, PyObject *item) {
    if (frame.presized) {
        PyList_SET_ITEM(frame.list, static_cast<Py_ssize_t>(frame.next), item);
    } else {
        int rc = PyList_Append(frame.list, item);
        Py_DECREF(item);
        if (rc != 0) throw py::error_already_set();
    }
    ++frame.next;
}

// Arrays of arrays are filled with an explicit stack: a few MiB of nested
// headers would otherwise recurse hundreds of thousands of frames deep.
py::object read_array(byte_source &source, std::string &scratch) {
    uint32_t element_code = source.read_u32();
    uint64_t count = source.read_u64();
    bool presized = false;
    py::object root = new_array_list(source, element_code, count, presized);
    std::vector<array_frame> stack{{root.ptr(), element_code, count, 0, presized}};
    while (!stack.empty()) {
        array_frame &top = stack.back();
        if (top.next == top.count) {
            stack.pop_back();
            continue;
        }
        if (top.element_code != value_array) {
            PyObject *item = read_scalar(source, top.element_code, scratch);
            if (item == nullptr) throw py::error_already_set();
            store_element(top, item);
            continue;
        }
        uint32_t inner_code = source.read_u32();
        uint64_t inner_count = source.read_u64();
        bool inner_presized = false;
        py::object inner = new_array_list(source, inner_code, inner_count, inner_presized);
        PyObject *inner_list = inner.ptr();
        store_element(top, inner.release().ptr());
        stack.push_back({inner_list, inner_code, inner_count, 0, inner_presized});
    }
    return root;
}

// ---- Writing ---------------------------------------------------------------

constexpr const char *unsupported_value = "unsupported ZARKKV metadata value type";

void put_string_array(byte_appender &out, const py::sequence &items) {
    out.put_u32(value_string);
    out.put_u64(items.size());
    for (py::handle item : items) out.put_length_prefixed(py::cast<std::string>(item));
}

void put_u32_array(byte_appender &out, const py::sequence &items) {
    out.put_u32(value_u32);
    out.put_u64(items.size());
    for (py::handle item : items) {
        uint64_t v = py::cast<uint64_t>(item);
        if (v > UINT32_MAX) {
            throw error(error_kind::invalid_argument,
                        "ZARKKV metadata array integer exceeds UINT32");
        }
        out.put_u32(static_cast<uint32_t>(v));
    }
}

bool is_negative_int(PyObject *v) {
    if (!PyLong_Check(v)) return false;
    int sign = PyObject_RichCompareBool(v, py::int_(0).ptr(), Py_LT);
    if (sign < 0) throw py::error_already_set();
    return sign == 1;
}

// The element code an array of integers needs under the full value set: u32
// while every element fits, else i64 once one is negative, else u64.
uint32_t integer_array_code(const py::sequence &items) {
    bool negative = false, wide = false;
    for (py::handle item : items) {
        if (!PyLong_Check(item.ptr())) throw error(error_kind::invalid_argument, unsupported_value);
        if (is_negative_int(item.ptr())) {
            negative = true;
        } else if (py::cast<uint64_t>(item) > UINT32_MAX) {
            wide = true;
        }
    }
    return negative ? value_i64 : wide ? value_u64 : value_u32;
}

void put_integer_array(byte_appender &out, const py::sequence &items) {
    const uint32_t code = integer_array_code(items);
    out.put_u32(code);
    out.put_u64(items.size());
    for (py::handle item : items) {
        if (code == value_u32) out.put_u32(py::cast<uint32_t>(item));
        else if (code == value_u64) out.put_u64(py::cast<uint64_t>(item));
        else out.put_u64(static_cast<uint64_t>(py::cast<int64_t>(item)));
    }
}

void put_f64(byte_appender &out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    out.put_u64(bits);
}

void put_float_array(byte_appender &out, const py::sequence &items) {
    out.put_u32(value_f64);
    out.put_u64(items.size());
    for (py::handle item : items) {
        if (!PyFloat_Check(item.ptr()) && !PyLong_Check(item.ptr())) {
            throw error(error_kind::invalid_argument, unsupported_value);
        }
        put_f64(out, py::cast<double>(item));
    }
}

bool holds_float(const py::sequence &items) {
    for (py::handle item : items) {
        if (PyFloat_Check(item.ptr())) return true;
    }
    return false;
}

void put_array(byte_appender &out, const py::sequence &items, metadata_values values) {
    out.put_u32(value_array);
    PyObject *first = items.size() == 0 ? nullptr : items[0].ptr();
    if (first == nullptr || PyUnicode_Check(first)) {
        put_string_array(out, items);
    } else if (values == metadata_values::legacy) {
        if (!PyLong_Check(first)) throw error(error_kind::invalid_argument, unsupported_value);
        put_u32_array(out, items);
    } else if (holds_float(items)) {
        put_float_array(out, items);
    } else {
        put_integer_array(out, items);
    }
}

void put_value(byte_appender &out, py::handle value, metadata_values values) {
    PyObject *v = value.ptr();
    const bool full = values == metadata_values::full;
    if (PyUnicode_Check(v)) {
        out.put_u32(value_string);
        out.put_length_prefixed(py::cast<std::string>(value));
    } else if (PyBool_Check(v)) {
        out.put_u32(value_bool);
        out.put_u8(v == Py_True ? 1 : 0);
    } else if (full && is_negative_int(v)) {
        out.put_u32(value_i64);
        out.put_u64(static_cast<uint64_t>(py::cast<int64_t>(value)));
    } else if (PyLong_Check(v)) {
        uint64_t n = py::cast<uint64_t>(value);
        if (n > UINT32_MAX) {
            out.put_u32(value_u64);
            out.put_u64(n);
        } else {
            out.put_u32(value_u32);
            out.put_u32(static_cast<uint32_t>(n));
        }
    } else if (full && PyFloat_Check(v)) {
        out.put_u32(value_f64);
        put_f64(out, PyFloat_AS_DOUBLE(v));
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
        put_array(out, py::reinterpret_borrow<py::sequence>(value), values);
    } else {
        throw error(error_kind::invalid_argument, unsupported_value);
    }
}

}  // namespace

py::object read_typed_value(byte_source &source, uint32_t code) {
    std::string scratch;
    if (code == value_array) return read_array(source, scratch);
    return steal_or_throw(read_scalar(source, code, scratch));
}

py::dict read_metadata_entries(byte_source &source, uint64_t count, const std::string &kind) {
    py::dict entries;
    std::string scratch;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key_length = source.read_u64();
        std::string_view key_bytes = source.read_view(key_length, scratch);
        py::object key = decode_utf8(key_bytes);
        int seen = PyDict_Contains(entries.ptr(), key.ptr());
        if (seen < 0) throw py::error_already_set();
        if (seen) source.fail(": duplicate " + kind + " key: " + std::string(key_bytes));
        uint32_t code = source.read_u32();
        py::object value = read_typed_value(source, code);
        if (PyDict_SetItem(entries.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return entries;
}

void append_metadata_entries(byte_appender &out, const py::dict &entries,
                             metadata_values values) {
    for (auto item : entries) {
        out.put_length_prefixed(py::cast<std::string>(item.first));
        put_value(out, item.second, values);
    }
}

}  // namespace zarkload
