// Strict parsing of a ZARK container into the description callers locate
// and decode tensors with. No payload byte is read; every structural fault
// the header, metadata and directories can show is reported, with the file
// path, at the first failing check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/binary.h"
#include "format/container.h"
#include "format/container_index.h"
#include "format/metadata.h"
#include "format/overlay.h"

namespace zarkload {

// A parsed container. `metadata` has the footer overlay's entries merged in;
// `overlay.metadata` is then empty. MoE records keep the tensor_id; the
// tensor's name is tensors.name(tensor_id).
struct container_description {
    uint32_t version = zark_version;
    metadata_list metadata;
    container_index tensors;
    std::vector<segment_record> segments;
    std::vector<moe_record> moe_experts;
    uint64_t header_length = 0;  // where the payload area starts
    uint64_t payload_end = 0;    // where it ends: the file size, or the overlay's base size
    footer_overlay overlay;
};

// Parses the container through positional reads of `fd` (never closed or
// moved), trusting `size` as the file size.
container_description parse_container_fd(int32_t fd, const std::string &path, uint64_t size);

// Parses the container held in [address, address + length), which the caller
// keeps readable for the whole call.
container_description parse_container_buffer(const void *address, uint64_t length,
                                             const std::string &path);

// Parses a container of `size` bytes of which only `blocks` are in memory
// (the caller keeps them readable for the call). A read outside the blocks
// ends the parse with bytes_not_loaded (format/binary.h), naming the bytes
// to load before calling again.
container_description parse_container_blocks(std::vector<memory_block> blocks, uint64_t size,
                                             const std::string &path);

}  // namespace zarkload
