// The decode core shared by every payload decoder: turn one stored payload
// (read from a descriptor, checksum-verified, ZSTD-decompressed, un-shuffled)
// into its logical bytes, and deliver logical bytes to host or device memory.
//
// Nothing here touches Python objects, so callers run both with the
// interpreter lock released. Failures throw zarkload::error; the checksum
// messages name the decoded object by a label ("payload", "chunk 7",
// "ZARKKV entry").
#pragma once

#include <cstdint>
#include <string>

#include "format/vocabulary.h"
#include "payload/host_buffer.h"

namespace zarkload {

// How one stored payload is laid out and protected.
struct stored_payload {
    uint64_t file_offset = 0;       // absolute offset of the first stored byte
    uint64_t stored_nbytes = 0;
    uint64_t logical_nbytes = 0;
    uint32_t flags = 0;             // flag_compressed | flag_byte_shuffled
    uint32_t codec = 0;
    uint32_t shuffle_elem_size = 0;
    uint32_t checksum_type = 0;
    checksum_field checksum{};
};

// Reads the stored bytes of `payload` from `fd` (never closed or moved),
// verifies its checksum over them, then decompresses and un-shuffles. Returns
// exactly logical_nbytes bytes in element order. `path` and `name` (the
// tensor) head the messages; `label` names the payload in checksum messages.
host_buffer decode_stored_payload(int32_t fd, const std::string &path, const std::string &name,
                                  const stored_payload &payload, const std::string &label);

// Reads the stored bytes of `payload` to `into` (stored_nbytes bytes) and
// verifies its checksum over them in the same pass, block by block while each
// block is in cache. On a mismatch it throws path + ": tensor " + name + " " +
// label + " checksum mismatch", with `into` already written.
void read_verified_into(int32_t fd, const std::string &path, const std::string &name,
                        const stored_payload &payload, const std::string &label, uint8_t *into);
// As decode_stored_payload, for stored bytes already in memory: the
// payload's stored_nbytes bytes at `stored` (its file_offset is not used).
host_buffer decode_stored_bytes(const uint8_t *stored, const std::string &path,
                                const std::string &name, const stored_payload &payload,
                                const std::string &label);

// Verifies the checksum of `payload` over its stored_nbytes bytes already in
// memory at `stored`, with the messages of read_verified_into.
void verify_stored_bytes(const uint8_t *stored, const std::string &path, const std::string &name,
                         const stored_payload &payload, const std::string &label);

// As decode_stored_payload, but the logical bytes go straight to the host
// memory at `destination` (logical_nbytes writable bytes), without a buffer
// of their own: stored bytes and byte-shuffled planes pass through scratch
// memory that each thread keeps from one call to the next, and a ZSTD frame
// that is not shuffled decompresses in place. Meant for destinations that
// are discarded on failure: a failure may leave `destination` partly written.
void decode_stored_payload_into(int32_t fd, const std::string &path, const std::string &name,
                                const stored_payload &payload, const std::string &label,
                                uint8_t *destination);
// The same for stored bytes already in memory at `stored`.
void decode_stored_bytes_into(const uint8_t *stored, const std::string &path,
                              const std::string &name, const stored_payload &payload,
                              const std::string &label, uint8_t *destination);

// The same two, for a device `destination`: the logical bytes pass through
// host scratch of the thread's on their way, and are copied to the device
// (followed by a device synchronize) once decoded whole.
void decode_stored_payload_to_device(int32_t fd, const std::string &path, const std::string &name,
                                     const stored_payload &payload, const std::string &label,
                                     uint64_t destination);
void decode_stored_bytes_to_device(const uint8_t *stored, const std::string &path,
                                   const std::string &name, const stored_payload &payload,
                                   const std::string &label, uint64_t destination);

// Copies `buffer` to `destination`: a plain copy into host memory, or a
// host-to-device copy followed by a device synchronize through the copy the
// runtime installs (base/device_copy.h). An empty buffer is a no-op whatever
// the destination; otherwise a null destination is refused. The destination
// is the only thing written.
void copy_to_destination(uint64_t destination, bool destination_is_device,
                         const host_buffer &buffer);

}  // namespace zarkload
