// Reading the fields of the record dicts Python hands to the writers and
// decoders (tensor records, chunk records). Values go through pybind11's
// conversions, so a wrong type or an out-of-range integer raises its cast
// error and a missing key the KeyError of the lookup. REQUIRES: the
// interpreter lock is held.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

namespace zarkload {

namespace py = pybind11;

// Returns `element` as a dict. Anything else raises TypeError naming the
// calling function and the element's position, e.g.
// "write_file: tensors[2] must be a dict, not int".
inline py::dict require_dict(py::handle element, const char *function, const char *list_name,
                             size_t position) {
    if (!PyDict_Check(element.ptr())) {
        throw py::type_error(std::string(function) + ": " + list_name + "[" +
                             std::to_string(position) + "] must be a dict, not " +
                             Py_TYPE(element.ptr())->tp_name);
    }
    return py::reinterpret_borrow<py::dict>(element);
}

// record[key] converted to T (an integer type, std::string, a vector of them). The lookup
// is item access, so dict subclasses answer through their own __getitem__.
template <typename T>
T field(const py::dict &record, const char *key) {
    return py::cast<T>(py::handle(record)[key]);
}

// As field, or `fallback` when the dict does not hold `key`.
template <typename T>
T optional_field(const py::dict &record, const char *key, T fallback) {
    return record.contains(key) ? field<T>(record, key) : fallback;
}

}  // namespace zarkload
