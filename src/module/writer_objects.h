// The writers' Python arguments: record dicts read into tensor records and
// ZARKKV entries, in the order and with the errors callers have always seen,
// and the records the tensor encoder returns built as dicts again.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "format/metadata.h"

namespace zarkload {

namespace py = pybind11;

// Reads every record of `tensors` (name, logical_dtype, optional
// storage_format, shape, logical_nbytes, stored_nbytes, src_filename,
// src_offset), encodes them into `path` with the interpreter lock released,
// and returns one twelve-key dict per record.
py::list encode_file_tensors_from(const std::string &path, const py::list &tensors,
                                  uint32_t codec, int32_t level, double min_ratio);

// Writes a container of the records (dicts) of `tensors` and `metadata`.
// Records are read and checked before `path` is opened, so a bad record
// leaves an existing file untouched; the lock is released for the file phase.
void write_file_from(const std::string &path, const py::list &tensors, const py::dict &metadata,
                     uint64_t alignment);

// Writes a ZARKKV file of the items of `entries` (dicts with the entry fields
// and their "data" bytes) and `metadata`, whose values are read as `values`
// says. Missing checksums are computed (SHA-256 unless "checksum_type" says
// otherwise). Every conversion and check happens before the file is opened.
void write_kv_file_from(const std::string &path, const py::iterable &entries,
                        const py::dict &metadata, uint64_t alignment, metadata_values values);

}  // namespace zarkload
