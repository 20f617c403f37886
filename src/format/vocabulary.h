// The words every stored tensor payload is described with: element types and
// the logical byte size they give a shape, storage formats, the three flag
// words, compression codecs and checksum kinds.
//
// The container, the ZARKKV file, the writers and the decoders all take these
// definitions from here and never restate them. Nothing here reads a file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarkload {

// ---- Storage formats -------------------------------------------------------

// One contiguous payload; the default when a directory entry names none.
inline constexpr std::string_view storage_raw_dense = "raw_dense";
// Logical bytes split into independently stored chunks (chunk records).
inline constexpr std::string_view storage_chunked_raw_dense = "chunked_raw_dense";

// ---- Tensor flags and chunk flags (same two bits) --------------------------

inline constexpr uint32_t flag_compressed = 1;
inline constexpr uint32_t flag_byte_shuffled = 2;
inline constexpr uint32_t max_payload_flags = 3;

// ---- Directory flags: which optional directory fields are present ----------

inline constexpr uint32_t dir_has_storage_format = 1;
inline constexpr uint32_t dir_has_stored_nbytes = 2;
inline constexpr uint32_t dir_has_tensor_flags = 4;
inline constexpr uint32_t dir_has_compression_codec = 8;
inline constexpr uint32_t dir_has_shuffle_elem_size = 16;
inline constexpr uint32_t dir_has_checksum = 32;  // checksum_type, then the 32-byte field
inline constexpr uint32_t max_directory_flags = 63;

// ---- Compression codecs ----------------------------------------------------

inline constexpr uint32_t codec_none = 0;
inline constexpr uint32_t codec_zstd = 1;
inline constexpr uint32_t max_codec = 1;

// ---- Checksum kinds and the 32-byte field that carries them ----------------

inline constexpr uint32_t checksum_none = 0;
inline constexpr uint32_t checksum_crc32 = 1;   // bytes 0-3, little-endian; 4-31 zero
inline constexpr uint32_t checksum_sha256 = 2;  // all 32 bytes, digest order

inline constexpr size_t checksum_field_size = 32;
using checksum_field = std::array<uint8_t, checksum_field_size>;

// Logical byte size of a tensor of `dtype` with `shape` (any dimension order).
// Throws a corrupt error, without a path, on an unknown dtype or on overflow; the
// element count is checked before the dtype is looked up.
uint64_t tensor_nbytes(std::string_view dtype, const uint64_t *dims, size_t rank);
inline uint64_t tensor_nbytes(std::string_view dtype, const std::vector<uint64_t> &shape) {
    return tensor_nbytes(dtype, shape.data(), shape.size());
}

// Whether `field` obeys the rule of `checksum_type`: kind 0 all zero, kind 1
// bytes 4-31 zero, kind 2 anything; other kinds never do.
bool checksum_field_ok(uint32_t checksum_type, const checksum_field &field);

// Applies the checksum-field rule of `checksum_type` to `field`. Messages are
// path + ": " ... and name the checked object by `label` ("tensor w",
// "chunk record", "payload", ...).
void check_checksum_field(uint32_t checksum_type, const checksum_field &field,
                          const std::string &path, const std::string &label);

}  // namespace zarkload
