// The whole-payload decoders: describe the payload, then run the decode core.
#include "payload/payload_decoder.h"

#include <cstring>

#include "base/error.h"

namespace zarkload {

// Packs the loose header fields into a stored_payload and copies the checksum bytes into its
// fixed-size field. Only the checksum length is checked here; offsets, sizes, codec and flags are
// passed on unchecked.
stored_payload describe_payload(uint64_t file_offset, uint64_t stored_nbytes,
                                uint64_t logical_nbytes, uint32_t tensor_flags,
                                uint32_t compression_codec, uint32_t shuffle_elem_size,
                                uint32_t checksum_type, std::string_view checksum,
                                const payload_words &words) {
    // The memcpy below always copies checksum_field_size bytes, so a view of any other length is
    // refused first, with the message the caller's words supply.
    if (checksum.size() != checksum_field_size) {
        throw error(error_kind::invalid_argument, words.bad_checksum_length);
    }
    stored_payload payload;
    payload.file_offset = file_offset;
    payload.stored_nbytes = stored_nbytes;
    payload.logical_nbytes = logical_nbytes;
    payload.flags = tensor_flags;
    payload.codec = compression_codec;
    payload.shuffle_elem_size = shuffle_elem_size;
    payload.checksum_type = checksum_type;
    std::memcpy(payload.checksum.data(), checksum.data(), checksum_field_size);
    return payload;
}

// Decodes the whole payload into a buffer of its own, then copies it to the destination. The
// buffer is released on return, including when the copy throws.
void decode_payload_fd(int32_t fd, const std::string &path, const std::string &name,
                       const stored_payload &payload, const char *label, uint64_t destination,
                       bool destination_is_device) {
    host_buffer logical = decode_stored_payload(fd, path, name, payload, label);
    copy_to_destination(destination, destination_is_device, logical);
}

void decode_payload_memory(uint64_t address, uint64_t length, const std::string &path,
                           const std::string &name, const stored_payload &payload,
                           uint64_t destination, bool destination_is_device) {
    // The bytes in memory must match the stored size the header gives, e.g. a length of 4096 for a
    // stored_nbytes of 4096.
    if (length != payload.stored_nbytes) {
        throw error(error_kind::invalid_argument, path + ": tensor " + name +
                                                      " stored bytes in memory differ from "
                                                      "stored_nbytes");
    }
    // A zero length passes with any address, null included, since there are no stored bytes to
    // point at.
    if (length != 0 && address == 0) {
        throw error(error_kind::invalid_argument,
                    path + ": tensor " + name + " stored bytes pointer is null");
    }
    const uint8_t *stored = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    // Unlike decode_payload_fd, which takes its label from the caller, this uses the fixed label
    // from tensor_payload_words.
    host_buffer logical =
        decode_stored_bytes(stored, path, name, payload, tensor_payload_words.label);
    copy_to_destination(destination, destination_is_device, logical);
}

}  // namespace zarkload
