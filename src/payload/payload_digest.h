// The Python-visible digests of a container's payload range: everything from
// the header length up to the file size.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// CRC-32 of [header_length, file_size) of fd. Holds the interpreter lock.
uint32_t payload_crc32_fd(int32_t fd, const std::string &path, uint64_t header_length,
                          uint64_t file_size);

// SHA-256 of the same range as 32 bytes. Releases the interpreter lock for the
// whole computation, whatever the process-wide release switch says.
py::bytes payload_sha256_fd(int32_t fd, const std::string &path, uint64_t header_length,
                            uint64_t file_size);

}  // namespace zarkload
