// Writing a ZARKKV file from Python entry dicts: the whole file is assembled
// in memory while the interpreter lock is held, then written front to back
// without it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "format/metadata.h"

namespace zarkload {

namespace py = pybind11;

// Creates (or truncates) `path`, mode 0644 before the umask, holding the
// items of `entries` in order and `metadata`, the payload area aligned to
// `alignment` (non-zero). Payload bytes are stored as given; missing
// checksums are computed (SHA-256 unless "checksum_type" says otherwise).
// Every conversion and check happens before the file is opened, so a
// rejected call leaves an existing file untouched. The writer does not add
// "general.alignment": a caller using an alignment other than 32 must put it
// in `metadata` for readers to find the data start.
void write_kv_file(const std::string &path, const py::iterable &entries, const py::dict &metadata,
                   uint64_t alignment);
// As write_kv_file; `values` says which Python values `metadata` may hold.
void write_kv_file_values(const std::string &path, const py::iterable &entries,
                          const py::dict &metadata, uint64_t alignment, metadata_values values);

}  // namespace zarkload
