// Reading Python metadata values into metadata lists.
#include "module/metadata_objects.h"

#include <string>

#include "base/error.h"

namespace zarkload {
namespace {

// The one message every rejected value type raises, whether it fails at the top level or inside an
// array.
constexpr const char *unsupported_value = "unsupported ZARKKV metadata value type";

metadata_value string_array(const py::sequence &items) {
    metadata_value a = metadata_value::array(value_string);
    // The first element alone chose this path, so a later non-string such as the 1 in ["a", 1]
    // raises pybind11's cast error here.
    for (py::handle item : items) a.items.push_back(metadata_value::string(py::cast<std::string>(item)));
    return a;
}

metadata_value u32_array(const py::sequence &items) {
    metadata_value a = metadata_value::array(value_u32);
    for (py::handle item : items) {
        // A negative element fails this cast with pybind11's error; one above UINT32_MAX, e.g.
        // 4294967296, raises the range error below.
        uint64_t v = py::cast<uint64_t>(item);
        if (v > UINT32_MAX) {
            throw error(error_kind::invalid_argument,
                        "ZARKKV metadata array integer exceeds UINT32");
        }
        a.items.push_back(metadata_value::unsigned_int(v, value_u32));
    }
    return a;
}

bool is_negative_int(PyObject *v) {
    if (!PyLong_Check(v)) return false;
    // Compares against a Python 0 rather than casting, so integers wider than 64 bits still get a
    // sign; a failed comparison returns -1 and surfaces as the pending Python error.
    int sign = PyObject_RichCompareBool(v, py::int_(0).ptr(), Py_LT);
    if (sign < 0) throw py::error_already_set();
    return sign == 1;
}

// The element code an array of integers needs under the full value set: u32
// while every element fits, else i64 once one is negative, else u64.
uint32_t integer_array_code(const py::sequence &items) {
    // Example: [3, 5000000000] gives u64, [3, -1, 5000000000] gives i64, [3, 7] stays u32.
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

metadata_value integer_array(const py::sequence &items) {
    // A second pass casts each element at the chosen width, so under i64 an element above
    // INT64_MAX raises pybind11's cast error.
    const uint32_t code = integer_array_code(items);
    metadata_value a = metadata_value::array(code);
    for (py::handle item : items) {
        if (code == value_u32) {
            a.items.push_back(metadata_value::unsigned_int(py::cast<uint32_t>(item), code));
        } else if (code == value_u64) {
            a.items.push_back(metadata_value::unsigned_int(py::cast<uint64_t>(item), code));
        } else {
            a.items.push_back(metadata_value::signed_int(py::cast<int64_t>(item), code));
        }
    }
    return a;
}

metadata_value float_array(const py::sequence &items) {
    metadata_value a = metadata_value::array(value_f64);
    for (py::handle item : items) {
        // Integers are accepted beside floats and become doubles, so [1, 2.5] is stored as [1.0,
        // 2.5].
        if (!PyFloat_Check(item.ptr()) && !PyLong_Check(item.ptr())) {
            throw error(error_kind::invalid_argument, unsupported_value);
        }
        a.items.push_back(metadata_value::floating(py::cast<double>(item)));
    }
    return a;
}

bool holds_float(const py::sequence &items) {
    for (py::handle item : items) {
        if (PyFloat_Check(item.ptr())) return true;
    }
    return false;
}

metadata_value array_value(const py::sequence &items, metadata_values values) {
    // An empty sequence becomes an empty string array; otherwise the first element picks strings,
    // while in full mode any float anywhere picks a float array.
    PyObject *first = items.size() == 0 ? nullptr : items[0].ptr();
    if (first == nullptr || PyUnicode_Check(first)) return string_array(items);
    if (values == metadata_values::legacy) {
        if (!PyLong_Check(first)) throw error(error_kind::invalid_argument, unsupported_value);
        return u32_array(items);
    }
    return holds_float(items) ? float_array(items) : integer_array(items);
}

metadata_value value_from(py::handle value, metadata_values values) {
    PyObject *v = value.ptr();
    const bool full = values == metadata_values::full;
    if (PyUnicode_Check(v)) return metadata_value::string(py::cast<std::string>(value));
    // Checked before PyLong_Check because bool is an int subclass; without it True would be stored
    // as u32 1.
    if (PyBool_Check(v)) return metadata_value::boolean(v == Py_True);
    // In legacy mode a negative int falls to the unsigned cast below and raises pybind11's cast
    // error.
    if (full && is_negative_int(v)) return metadata_value::signed_int(py::cast<int64_t>(value));
    if (PyLong_Check(v)) {
        uint64_t n = py::cast<uint64_t>(value);
        // 4294967295 stays u32; 4294967296 becomes u64.
        return metadata_value::unsigned_int(n, n > UINT32_MAX ? value_u64 : value_u32);
    }
    // Floats are stored only in full mode; in legacy mode they reach the unsupported-type error.
    if (full && PyFloat_Check(v)) return metadata_value::floating(PyFloat_AS_DOUBLE(v));
    if (PyList_Check(v) || PyTuple_Check(v)) {
        return array_value(py::reinterpret_borrow<py::sequence>(value), values);
    }
    throw error(error_kind::invalid_argument, unsupported_value);
}

}  // namespace

metadata_list metadata_from_dict(const py::dict &entries, metadata_values values) {
    metadata_list out;
    for (auto item : entries) {
        // A key that is not a str raises pybind11's cast error and no partial list is returned.
        std::string key = py::cast<std::string>(item.first);
        out.emplace_back(std::move(key), value_from(item.second, values));
    }
    return out;
}

}  // namespace zarkload
