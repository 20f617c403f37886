// Decoding a tensor stored as independently decodable chunks, each into its
// own range of the destination.
//
// Nothing here touches Python objects: callers convert their arguments first
// and may run these with the interpreter lock released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/container.h"

namespace zarkload {

// Validates `chunks` as a whole (they must tile logical_nbytes exactly), then
// decodes each from payload_base + payload_offset of `fd` to destination +
// logical_offset. Every position is checked before the first chunk is written.
void decode_chunks_fd(int32_t fd, const std::string &path, const std::string &name,
                      uint64_t payload_base, const std::vector<chunk_record> &chunks,
                      uint64_t logical_nbytes, uint32_t shuffle_elem_size, uint64_t destination,
                      bool destination_is_device);

// As decode_chunks_fd, for stored bytes already in memory: the `length`
// bytes at `address` are the bytes of the file from offset `memory_offset`,
// and every chunk (at payload_base + payload_offset) must lie within them.
void decode_chunks_memory(uint64_t address, uint64_t length, uint64_t memory_offset,
                          const std::string &path, const std::string &name,
                          uint64_t payload_base, const std::vector<chunk_record> &chunks,
                          uint64_t logical_nbytes, uint32_t shuffle_elem_size,
                          uint64_t destination, bool destination_is_device);

}  // namespace zarkload
