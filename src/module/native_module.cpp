// The entry of zarkload._native, the package's second extension module.
//
// zarkload.cpp keeps a fixed surface; capabilities the package adds on top of
// it are bound here, over the same subsystem code. Like module.cpp, this is
// the binding edge: each function converts its arguments, calls one native
// function and converts the result back.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native helpers of the zarkload package beyond zarkload.cpp.";
}
