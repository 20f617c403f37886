// The payload decoders and digests as both modules bind them: arguments are
// converted with the interpreter lock held, so every conversion error comes
// before any file access; the file and memory work then runs with the lock
// released, whatever the release switch says. The CRC-32 of a payload range
// is the exception: it keeps the lock, as zarkload.cpp always has.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/container.h"
#include "module/record_fields.h"
#include "kvcache/kv_decode.h"
#include "payload/chunk_decoder.h"
#include "payload/payload_decoder.h"
#include "payload/payload_digest.h"

namespace zarkload {
namespace bindings {

namespace py = pybind11;

// The bytes of a Python bytes object, valid while the object lives and the
// GIL is held.
inline std::string_view bytes_view(const py::bytes &bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                            static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// Chunk dicts with "tensor_id", "chunk_id", "logical_offset", "logical_size",
// "payload_offset", "stored_size", "codec", "flags", "checksum_type" and
// optionally a 32-byte "checksum".
inline chunk_record convert_chunk(py::handle element, size_t position) {
    py::dict chunk = require_dict(element, "decode_chunks_fd", "chunks", position);
    chunk_record c;
    c.tensor_id = field<uint32_t>(chunk, "tensor_id");
    c.chunk_id = field<uint32_t>(chunk, "chunk_id");
    c.logical_offset = field<uint64_t>(chunk, "logical_offset");
    c.logical_size = field<uint64_t>(chunk, "logical_size");
    c.payload_offset = field<uint64_t>(chunk, "payload_offset");
    c.stored_size = field<uint64_t>(chunk, "stored_size");
    c.codec = field<uint32_t>(chunk, "codec");
    c.flags = field<uint32_t>(chunk, "flags");
    c.checksum_type = field<uint32_t>(chunk, "checksum_type");
    if (chunk.contains("checksum")) {
        std::string bytes = field<std::string>(chunk, "checksum");
        if (bytes.size() != checksum_field_size) {
            throw error(error_kind::invalid_argument,
                        "ZARK chunk checksum field must be 32 bytes");
        }
        std::memcpy(c.checksum.data(), bytes.data(), checksum_field_size);
    }
    return c;
}

inline std::vector<chunk_record> convert_chunks(const py::list &chunks) {
    std::vector<chunk_record> records;
    records.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) records.push_back(convert_chunk(chunks[i], i));
    return records;
}

// decode_payload_fd (container tensors) and decode_kv_entry_fd (ZARKKV
// entries): one whole payload, worded by `words`.
template <const payload_words &words>
void decode_whole_payload_fd(int32_t fd, const std::string &path, const std::string &name,
                             uint64_t file_offset, uint64_t stored_nbytes,
                             uint64_t logical_nbytes, uint32_t tensor_flags,
                             uint32_t compression_codec, uint32_t shuffle_elem_size,
                             uint32_t checksum_type, const py::bytes &checksum,
                             uint64_t destination, bool destination_is_device) {
    stored_payload payload =
        describe_payload(file_offset, stored_nbytes, logical_nbytes, tensor_flags,
                         compression_codec, shuffle_elem_size, checksum_type,
                         bytes_view(checksum), words);
    py::gil_scoped_release unlocked;
    decode_payload_fd(fd, path, name, payload, words.label, destination, destination_is_device);
}

inline void decode_payload_memory(uint64_t address, uint64_t length, const std::string &path,
                                  const std::string &name, uint64_t stored_nbytes,
                                  uint64_t logical_nbytes, uint32_t tensor_flags,
                                  uint32_t compression_codec, uint32_t shuffle_elem_size,
                                  uint32_t checksum_type, const py::bytes &checksum,
                                  uint64_t destination, bool destination_is_device) {
    stored_payload payload =
        describe_payload(0, stored_nbytes, logical_nbytes, tensor_flags, compression_codec,
                         shuffle_elem_size, checksum_type, bytes_view(checksum),
                         tensor_payload_words);
    py::gil_scoped_release unlocked;
    zarkload::decode_payload_memory(address, length, path, name, payload, destination,
                                    destination_is_device);
}

inline void decode_chunks_fd(int32_t fd, const std::string &path, const std::string &name,
                             uint64_t payload_base, const py::list &chunks,
                             uint64_t logical_nbytes, uint32_t shuffle_elem_size,
                             uint64_t destination, bool destination_is_device) {
    std::vector<chunk_record> records = convert_chunks(chunks);
    py::gil_scoped_release unlocked;
    zarkload::decode_chunks_fd(fd, path, name, payload_base, records, logical_nbytes,
                               shuffle_elem_size, destination, destination_is_device);
}

inline void decode_chunks_memory(uint64_t address, uint64_t length, uint64_t memory_offset,
                                 const std::string &path, const std::string &name,
                                 uint64_t payload_base, const py::list &chunks,
                                 uint64_t logical_nbytes, uint32_t shuffle_elem_size,
                                 uint64_t destination, bool destination_is_device) {
    std::vector<chunk_record> records = convert_chunks(chunks);
    py::gil_scoped_release unlocked;
    zarkload::decode_chunks_memory(address, length, memory_offset, path, name, payload_base,
                                   records, logical_nbytes, shuffle_elem_size, destination,
                                   destination_is_device);
}

inline py::bytes payload_sha256_fd(int32_t fd, const std::string &path, uint64_t header_length,
                                   uint64_t file_size) {
    sha256_digest digest = [&] {
        py::gil_scoped_release unlocked;
        return zarkload::payload_sha256_fd(fd, path, header_length, file_size);
    }();
    return py::bytes(reinterpret_cast<const char *>(digest.data()), digest.size());
}

}  // namespace bindings
}  // namespace zarkload
