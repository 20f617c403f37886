/*
 * Decodes one ZARKKV entry's payload by passing every argument unchanged to decode_whole_payload,
 * together with ZARKKV wording for its messages.
 */
#include "kvcache/kv_decode.h"

#include "kvcache/kv_layout.h"
#include "payload/payload_decoder.h"

namespace zarkload {
namespace {

// The message text and entry label handed to decode_whole_payload, so that its failures name a
// ZARKKV entry.
constexpr payload_words kv_entry_words = {"ZARKKV checksum field must be 32 bytes", kv_entry_label};

}  // namespace

void decode_kv_entry_fd(int32_t fd, const std::string &path, const std::string &name,
                        uint64_t file_offset, uint64_t stored_nbytes, uint64_t logical_nbytes,
                        uint32_t tensor_flags, uint32_t compression_codec,
                        uint32_t shuffle_elem_size, uint32_t checksum_type,
                        const py::bytes &checksum, uint64_t destination,
                        bool destination_is_device) {
    decode_whole_payload(fd, path, name, file_offset, stored_nbytes, logical_nbytes, tensor_flags,
                         compression_codec, shuffle_elem_size, checksum_type, checksum,
                         destination, destination_is_device, kv_entry_words);
}

}  // namespace zarkload
