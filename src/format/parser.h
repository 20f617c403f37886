// Strict parsing of a ZARK container into the Python description callers
// locate and decode tensors with. No payload byte is read; every structural
// fault the header, metadata and directories can show is reported, with the
// file path, at the first failing check.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/binary.h"
#include "format/container_index.h"

namespace zarkload {

namespace py = pybind11;

// Parses the container through positional reads of `fd` (never closed or
// moved), trusting `size` as the file size. Holds the interpreter lock.
py::dict parse_metadata_fd(int32_t fd, const std::string &path, uint64_t size);

// As parse_metadata_fd, but the tensor directory comes back as a
// container_index and the dict has no "tensor_records". Names and storage
// formats that are not UTF-8 fail the parse with a runtime error.
std::pair<py::dict, container_index> parse_container_index_fd(int32_t fd, const std::string &path,
                                                              uint64_t size);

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
