// Strict parsing of a ZARK container into the Python description callers
// locate and decode tensors with. No payload byte is read; every structural
// fault the header, metadata and directories can show is reported, with the
// file path, at the first failing check.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/binary.h"

namespace zarkload {

namespace py = pybind11;

// Parses the container through positional reads of `fd` (never closed or
// moved), trusting `size` as the file size. Holds the interpreter lock.
py::dict parse_metadata_fd(int32_t fd, const std::string &path, uint64_t size);

// Parses the container held in [address, address + length), which the caller
// keeps readable for the whole call. Holds the interpreter lock.
py::dict parse_metadata_buffer(uint64_t address, uint64_t length, const std::string &path);

// Parses a container of `size` bytes of which only `blocks` are in memory
// (the caller keeps them readable for the call). A read outside the blocks
// ends the parse with bytes_not_loaded (format/binary.h), naming the bytes
// to load before calling again. Holds the interpreter lock.
py::dict parse_metadata_blocks(std::vector<memory_block> blocks, uint64_t size,
                               const std::string &path);

}  // namespace zarkload
