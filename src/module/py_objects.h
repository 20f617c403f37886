// Small helpers that turn native values into new Python objects, raising the
// pending Python error when the interpreter cannot make one. REQUIRES: the
// interpreter lock is held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace zarkload {

namespace py = pybind11;

inline py::object steal_checked(PyObject *created) {
    if (created == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(created);
}

inline py::object py_u64(uint64_t v) { return steal_checked(PyLong_FromUnsignedLongLong(v)); }

// Strict UTF-8: bytes that do not decode raise the interpreter's decoding error.
inline py::object py_utf8(std::string_view bytes) {
    return steal_checked(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
}

inline py::object py_bytes(const void *data, size_t n) {
    return steal_checked(PyBytes_FromStringAndSize(static_cast<const char *>(data),
                                                   static_cast<Py_ssize_t>(n)));
}

}  // namespace zarkload
