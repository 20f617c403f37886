// Strict parsing of a ZARKKV file's header, metadata and entry directory into
// the Python description callers locate and decode entries with. No payload
// byte is read; the payload ranges are checked for consistency only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// Parses the file through positional reads of `fd` (never closed or moved),
// trusting `file_size` as the number of readable bytes. Returns {"version",
// "metadata", "entries", "payload_offset"}; the last is the absolute data
// start. Holds the interpreter lock throughout.
py::dict parse_kv_fd(int32_t fd, const std::string &path, uint64_t file_size);

}  // namespace zarkload
