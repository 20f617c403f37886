// Decoding one whole stored payload from an open file, or from memory, into
// host or device memory. Callers differ only in how they word a checksum field
// of the wrong length and how checksum messages name the payload.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// How one entry point words its messages.
struct payload_words {
    const char *bad_checksum_length;  // checksum argument not 32 bytes long
    const char *label;                // names the payload in checksum messages
};

// Decodes the payload of `stored_nbytes` bytes at `file_offset` of `fd` into
// `logical_nbytes` bytes at `destination`, worded by `words`. Releases the
// interpreter lock for all file and memory work.
void decode_whole_payload(int32_t fd, const std::string &path, const std::string &name,
                          uint64_t file_offset, uint64_t stored_nbytes, uint64_t logical_nbytes,
                          uint32_t tensor_flags, uint32_t compression_codec,
                          uint32_t shuffle_elem_size, uint32_t checksum_type,
                          const py::bytes &checksum, uint64_t destination,
                          bool destination_is_device, const payload_words &words);

// Decodes the payload of `stored_nbytes` bytes at `file_offset` of `fd` into
// `logical_nbytes` bytes at `destination`. `checksum` must hold exactly 32
// bytes. Converts its arguments with the interpreter lock held, then releases
// it for all file and memory work, whatever the release switch says.
void decode_payload_fd(int32_t fd, const std::string &path, const std::string &name,
                       uint64_t file_offset, uint64_t stored_nbytes, uint64_t logical_nbytes,
                       uint32_t tensor_flags, uint32_t compression_codec,
                       uint32_t shuffle_elem_size, uint32_t checksum_type,
                       const py::bytes &checksum, uint64_t destination,
                       bool destination_is_device);

// As decode_payload_fd, for stored bytes already in memory: the `length`
// bytes at `address` (the caller keeps them readable for the call) are the
// whole stored payload, so `length` must equal `stored_nbytes`.
void decode_payload_memory(uint64_t address, uint64_t length, const std::string &path,
                           const std::string &name, uint64_t stored_nbytes,
                           uint64_t logical_nbytes, uint32_t tensor_flags,
                           uint32_t compression_codec, uint32_t shuffle_elem_size,
                           uint32_t checksum_type, const py::bytes &checksum,
                           uint64_t destination, bool destination_is_device);

}  // namespace zarkload
