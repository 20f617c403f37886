// Python metadata dicts as metadata lists, for the bindings of the writers.
// REQUIRES: the interpreter lock is held.
#pragma once

#include <pybind11/pybind11.h>

#include "format/metadata.h"

namespace zarkload {

namespace py = pybind11;

// The entries of a caller's metadata dict in iteration order, as the writers
// store them: str as code 11, bool as 10, int as 4 (or 6 above 0xFFFFFFFF),
// list/tuple as an array of strings (empty or first element str) or of u32
// (first element int). Other values throw "unsupported ZARKKV metadata value
// type"; an array integer above 0xFFFFFFFF throws "ZARKKV metadata array
// integer exceeds UINT32"; keys and elements that do not convert raise
// pybind11's cast error. With metadata_values::full, floats (code 9),
// negative integers (code 7) and arrays of floats, of negative or of wide
// integers (codes 9, 7, 6) are stored too.
metadata_list metadata_from_dict(const py::dict &entries, metadata_values values);

}  // namespace zarkload
