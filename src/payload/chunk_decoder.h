// Decoding a tensor stored as independently decodable chunks, each into its
// own range of the destination.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// Decodes every chunk of `chunks` (dicts with "tensor_id", "chunk_id",
// "logical_offset", "logical_size", "payload_offset", "stored_size", "codec",
// "flags", "checksum_type" and optionally a 32-byte "checksum") from
// payload_base + payload_offset of `fd` to destination + logical_offset. The
// list is converted with the interpreter lock held, so every conversion error
// comes before any file access; validation and decoding run with it released.
void decode_chunks_fd(int32_t fd, const std::string &path, const std::string &name,
                      uint64_t payload_base, const py::list &chunks, uint64_t logical_nbytes,
                      uint32_t shuffle_elem_size, uint64_t destination,
                      bool destination_is_device);

// As decode_chunks_fd, for stored bytes already in memory: the `length`
// bytes at `address` are the bytes of the file from offset `memory_offset`,
// and every chunk (at payload_base + payload_offset) must lie within them.
void decode_chunks_memory(uint64_t address, uint64_t length, uint64_t memory_offset,
                          const std::string &path, const std::string &name,
                          uint64_t payload_base, const py::list &chunks, uint64_t logical_nbytes,
                          uint32_t shuffle_elem_size, uint64_t destination,
                          bool destination_is_device);

}  // namespace zarkload
