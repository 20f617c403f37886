// Encoding tensor bytes into an encoded payload file: each tensor stored raw
// or as one ZSTD frame, whichever the caller's codec and ratio choose, one
// payload after another. The returned records feed write_file unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// Reads every record of `tensors` (name, logical_dtype, optional
// storage_format, shape, logical_nbytes, stored_nbytes, src_filename,
// src_offset) with the interpreter lock held, encodes them into `path` with it
// released, and returns one twelve-key dict per record. `codec` 0 stores raw;
// 1 (or all ones) compresses at `level` and keeps a frame only when it is
// smaller and its size ratio is at most `min_ratio`, which must be in (0, 1].
py::list encode_file_tensors(const std::string &path, const py::list &tensors, uint32_t codec,
                             int32_t level, double min_ratio);

}  // namespace zarkload
