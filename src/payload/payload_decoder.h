// Decoding one whole stored payload from an open file, or from memory, into
// host or device memory. Callers differ only in how they word a checksum field
// of the wrong length and how checksum messages name the payload.
//
// Nothing here touches Python objects: callers describe the payload first and
// may decode with the interpreter lock released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "payload/decoder.h"

namespace zarkload {

// How one entry point words its messages.
struct payload_words {
    const char *bad_checksum_length;  // checksum argument not 32 bytes long
    const char *label;                // names the payload in checksum messages
};

// The words of a container tensor's payload.
inline constexpr payload_words tensor_payload_words = {
    "ZARK tensor checksum field must be 32 bytes", "payload"};

// The stored payload these fields describe. `checksum` must hold exactly 32
// bytes, else words.bad_checksum_length is thrown.
stored_payload describe_payload(uint64_t file_offset, uint64_t stored_nbytes,
                                uint64_t logical_nbytes, uint32_t tensor_flags,
                                uint32_t compression_codec, uint32_t shuffle_elem_size,
                                uint32_t checksum_type, std::string_view checksum,
                                const payload_words &words);

// Decodes `payload` (at its file_offset of `fd`) into its logical bytes at
// `destination`; checksum messages name it by `label`.
void decode_payload_fd(int32_t fd, const std::string &path, const std::string &name,
                       const stored_payload &payload, const char *label, uint64_t destination,
                       bool destination_is_device);

// As decode_payload_fd, for stored bytes already in memory: the `length`
// bytes at `address` (the caller keeps them readable for the call) are the
// whole stored payload, so `length` must equal its stored_nbytes.
void decode_payload_memory(uint64_t address, uint64_t length, const std::string &path,
                           const std::string &name, const stored_payload &payload,
                           uint64_t destination, bool destination_is_device);

}  // namespace zarkload
