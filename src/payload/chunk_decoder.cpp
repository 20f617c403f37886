// The chunked decoder: validate the list as a whole, then decode chunk by
// chunk so that host memory follows the largest chunk, not the tensor.
#include "payload/chunk_decoder.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "format/container.h"
#include "payload/decoder.h"

namespace zarkload {
namespace {

// A chunk's stored bytes as a payload to decode. A position past the 64-bit
// range would wrap round to the start of the file and read the wrong bytes,
// so it is refused.
stored_payload chunk_payload(const chunk_record &c, uint64_t payload_base,
                             uint32_t shuffle_elem_size, const std::string &path,
                             const std::string &name) {
    stored_payload p;
    if (__builtin_add_overflow(payload_base, c.payload_offset, &p.file_offset) ||
        c.stored_size > UINT64_MAX - p.file_offset) {
        throw error(error_kind::corrupt, path + ": tensor " + name + " chunk " +
                                             std::to_string(c.chunk_id) +
                                             " payload range overflows");
    }
    p.stored_nbytes = c.stored_size;
    p.logical_nbytes = c.logical_size;
    p.flags = c.flags;
    p.codec = c.codec;
    p.shuffle_elem_size = shuffle_elem_size;
    p.checksum_type = c.checksum_type;
    p.checksum = c.checksum;
    return p;
}

// Chunks bound for host memory decode straight into their place: a chunked
// tensor is filled chunk by chunk anyway, so a failure leaves it partly
// written either way. Chunks bound for a device pass through the thread's
// scratch. A null destination takes the ordinary path, which reports it once
// a chunk has decoded.
bool host_target(uint64_t destination, bool destination_is_device) {
    return !destination_is_device && destination != 0;
}

uint8_t *as_pointer(uint64_t address) {
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

}  // namespace

void decode_chunks_fd(int32_t fd, const std::string &path, const std::string &name,
                      uint64_t payload_base, const std::vector<chunk_record> &records,
                      uint64_t logical_nbytes, uint32_t shuffle_elem_size, uint64_t destination,
                      bool destination_is_device) {
    validate_chunk_list(records, logical_nbytes, shuffle_elem_size, path, name);
    // Every position is checked before the first chunk is written.
    std::vector<stored_payload> payloads;
    payloads.reserve(records.size());
    for (const chunk_record &c : records) {
        payloads.push_back(chunk_payload(c, payload_base, shuffle_elem_size, path, name));
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const chunk_record &c = records[i];
        const std::string label = "chunk " + std::to_string(c.chunk_id);
        uint64_t target = destination + c.logical_offset;
        if (target < destination) {
            throw error(error_kind::invalid_argument,
                        path + ": tensor " + name + " destination pointer overflows");
        }
        if (host_target(destination, destination_is_device)) {
            decode_stored_payload_into(fd, path, name, payloads[i], label, as_pointer(target));
            continue;
        }
        if (destination != 0) {
            decode_stored_payload_to_device(fd, path, name, payloads[i], label, target);
            continue;
        }
        host_buffer logical = decode_stored_payload(fd, path, name, payloads[i], label);
        copy_to_destination(target, destination_is_device, logical);
    }
}

void decode_chunks_memory(uint64_t address, uint64_t length, uint64_t memory_offset,
                          const std::string &path, const std::string &name,
                          uint64_t payload_base, const std::vector<chunk_record> &records,
                          uint64_t logical_nbytes, uint32_t shuffle_elem_size,
                          uint64_t destination, bool destination_is_device) {
    if (length != 0 && address == 0) {
        throw error(error_kind::invalid_argument,
                    path + ": tensor " + name + " stored bytes pointer is null");
    }
    validate_chunk_list(records, logical_nbytes, shuffle_elem_size, path, name);
    const uint8_t *memory = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    // Every position is checked before the first chunk is written.
    std::vector<stored_payload> payloads;
    payloads.reserve(records.size());
    for (const chunk_record &c : records) {
        stored_payload payload = chunk_payload(c, payload_base, shuffle_elem_size, path, name);
        const uint64_t start = payload.file_offset;
        if (start < memory_offset || start - memory_offset > length ||
            length - (start - memory_offset) < payload.stored_nbytes) {
            throw error(error_kind::invalid_argument,
                        path + ": tensor " + name + " chunk " + std::to_string(c.chunk_id) +
                            " lies outside the stored bytes in memory");
        }
        payloads.push_back(payload);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const chunk_record &c = records[i];
        const stored_payload &payload = payloads[i];
        const uint8_t *stored = memory + (payload.file_offset - memory_offset);
        const std::string label = "chunk " + std::to_string(c.chunk_id);
        uint64_t target = destination + c.logical_offset;
        if (target < destination) {
            throw error(error_kind::invalid_argument,
                        path + ": tensor " + name + " destination pointer overflows");
        }
        if (host_target(destination, destination_is_device)) {
            decode_stored_bytes_into(stored, path, name, payload, label, as_pointer(target));
            continue;
        }
        if (destination != 0) {
            decode_stored_bytes_to_device(stored, path, name, payload, label, target);
            continue;
        }
        host_buffer logical = decode_stored_bytes(stored, path, name, payload, label);
        copy_to_destination(target, destination_is_device, logical);
    }
}

}  // namespace zarkload
