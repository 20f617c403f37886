// The whole-payload decoders: argument conversion, then the decode core with
// the lock released.
#include "payload/payload_decoder.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "payload/decoder.h"

namespace zarkload {
namespace {

constexpr payload_words tensor_words = {"ZARK tensor checksum field must be 32 bytes", "payload"};

stored_payload describe_payload(uint64_t file_offset, uint64_t stored_nbytes,
                                uint64_t logical_nbytes, uint32_t tensor_flags,
                                uint32_t compression_codec, uint32_t shuffle_elem_size,
                                uint32_t checksum_type, const py::bytes &checksum,
                                const payload_words &words) {
    std::string_view field = checksum;
    if (field.size() != checksum_field_size) throw std::runtime_error(words.bad_checksum_length);
    stored_payload payload;
    payload.file_offset = file_offset;
    payload.stored_nbytes = stored_nbytes;
    payload.logical_nbytes = logical_nbytes;
    payload.flags = tensor_flags;
    payload.codec = compression_codec;
    payload.shuffle_elem_size = shuffle_elem_size;
    payload.checksum_type = checksum_type;
    std::memcpy(payload.checksum.data(), field.data(), checksum_field_size);
    return payload;
}

}  // namespace

void decode_whole_payload(int32_t fd, const std::string &path, const std::string &name,
                          uint64_t file_offset, uint64_t stored_nbytes, uint64_t logical_nbytes,
                          uint32_t tensor_flags, uint32_t compression_codec,
                          uint32_t shuffle_elem_size, uint32_t checksum_type,
                          const py::bytes &checksum, uint64_t destination,
                          bool destination_is_device, const payload_words &words) {
    stored_payload payload =
        describe_payload(file_offset, stored_nbytes, logical_nbytes, tensor_flags,
                         compression_codec, shuffle_elem_size, checksum_type, checksum, words);
    py::gil_scoped_release unlocked;
    host_buffer logical = decode_stored_payload(fd, path, name, payload, words.label);
    copy_to_destination(destination, destination_is_device, logical);
}

void decode_payload_fd(int32_t fd, const std::string &path, const std::string &name,
                       uint64_t file_offset, uint64_t stored_nbytes, uint64_t logical_nbytes,
                       uint32_t tensor_flags, uint32_t compression_codec,
                       uint32_t shuffle_elem_size, uint32_t checksum_type,
                       const py::bytes &checksum, uint64_t destination,
                       bool destination_is_device) {
    decode_whole_payload(fd, path, name, file_offset, stored_nbytes, logical_nbytes, tensor_flags,
                         compression_codec, shuffle_elem_size, checksum_type, checksum,
                         destination, destination_is_device, tensor_words);
}

void decode_payload_memory(uint64_t address, uint64_t length, const std::string &path,
                           const std::string &name, uint64_t stored_nbytes,
                           uint64_t logical_nbytes, uint32_t tensor_flags,
                           uint32_t compression_codec, uint32_t shuffle_elem_size,
                           uint32_t checksum_type, const py::bytes &checksum,
                           uint64_t destination, bool destination_is_device) {
    stored_payload payload =
        describe_payload(0, stored_nbytes, logical_nbytes, tensor_flags, compression_codec,
                         shuffle_elem_size, checksum_type, checksum, tensor_words);
    if (length != stored_nbytes) {
        throw std::runtime_error(path + ": tensor " + name +
                                 " stored bytes in memory differ from stored_nbytes");
    }
    if (length != 0 && address == 0) {
        throw std::runtime_error(path + ": tensor " + name + " stored bytes pointer is null");
    }
    py::gil_scoped_release unlocked;
    const uint8_t *stored = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    host_buffer logical = decode_stored_bytes(stored, path, name, payload, tensor_words.label);
    copy_to_destination(destination, destination_is_device, logical);
}

}  // namespace zarkload
