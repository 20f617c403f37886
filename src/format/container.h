// The layout of a ZARK container: a 24-byte header ("ZARK", version 1, tensor
// count, metadata count), typed metadata, the tensor directory, the optional
// chunk (88-byte records), segment (72-byte) and MoE expert (32-byte)
// directories, zero padding up to the alignment, then the payload area.
//
// Directory sizes are stored nowhere but in their counts, so sections are
// found only by reading everything before them. Payload offsets count from
// header_length, the end of the padding.
//
// The directory checksum (key_directory_crc32) is a CRC-32 of every byte from
// the end of the metadata to the end of the last directory: tensor entries
// with their flags, dtypes, shapes, offsets and shuffle fields, and the
// chunk, segment and MoE records. The header checksum (key_header_crc32) is
// a CRC-32 of every byte from the start of the file to the end of the last
// directory, its own four value bytes taken as zero: the fixed header, every
// metadata entry (the alignment, the directory counts and formats, the
// directory checksum) and the directories. Together they cover every byte
// that decides where and how payload bytes are read; only the padding is
// left out. The header checksum is the last metadata entry, a u32; a
// container with neither checksum, or with the directory checksum alone, is
// read as before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/vocabulary.h"

namespace zarkload {

inline constexpr char zark_magic[4] = {'Z', 'A', 'R', 'K'};
inline constexpr uint32_t zark_version = 1;
inline constexpr uint64_t zark_header_size = 24;
inline constexpr uint64_t chunk_record_size = 88;
inline constexpr uint64_t segment_record_size = 72;
inline constexpr uint64_t moe_record_size = 32;
inline constexpr uint64_t default_alignment = 32;
// What write failures call the file.
inline constexpr const char *zark_container_kind = "ZARK container";
// segment_id of an MoE expert that belongs to no segment.
inline constexpr uint32_t no_segment = 0xFFFFFFFFu;
// Version text the three directory format keys must hold.
inline constexpr std::string_view directory_format_v1 = "v1";

// Metadata keys the format interprets.
inline constexpr const char *key_alignment = "general.alignment";
inline constexpr const char *key_tensor_info_format = "zark.tensor_info.format";
inline constexpr const char *key_chunk_count = "zark.chunk_directory.count";
inline constexpr const char *key_chunk_format = "zark.chunk_directory.format";
inline constexpr const char *key_segment_count = "zark.segment_directory.count";
inline constexpr const char *key_segment_format = "zark.segment_directory.format";
inline constexpr const char *key_moe_count = "zark.moe.expert_table.count";
inline constexpr const char *key_moe_format = "zark.moe.expert_table.format";
inline constexpr const char *key_moe_n_experts = "zark.moe.n_experts";
// Set by our container writers only: u32 metadata entries, the directory
// checksum next to last, the header checksum last.
inline constexpr const char *key_directory_crc32 = "zark.directory_crc32";
inline constexpr const char *key_header_crc32 = "zark.header_crc32";

// One chunk of a "chunked_raw_dense" tensor, field for field as stored.
struct chunk_record {
    uint32_t tensor_id = 0;
    uint32_t chunk_id = 0;
    uint64_t logical_offset = 0;
    uint64_t logical_size = 0;
    uint64_t payload_offset = 0;
    uint64_t stored_size = 0;
    uint32_t codec = 0;
    uint32_t flags = 0;
    uint32_t checksum_type = 0;
    uint32_t reserved = 0;
    checksum_field checksum{};
};

// One segment record: a byte range of the payload area and the consecutive
// tensors it groups. The other fields are the application's, passed through.
struct segment_record {
    uint32_t segment_id = 0;
    uint32_t kind = 0;
    uint32_t priority = 0;
    uint32_t flags = 0;
    uint32_t layer_start = 0;
    uint32_t layer_end = 0;
    uint32_t expert_start = 0;
    uint32_t expert_end = 0;
    uint64_t payload_offset = 0;
    uint64_t payload_size = 0;
    uint32_t first_tensor_id = 0;
    uint32_t tensor_count = 0;
    uint32_t prefetch_group = 0;
    uint32_t device_hint = 0;
    uint32_t cache_policy = 0;
    uint32_t reserved = 0;
};

// One MoE expert table record: which tensor is which expert of which layer.
struct moe_record {
    uint32_t tensor_id = 0;
    uint32_t layer_id = 0;
    uint32_t expert_id = 0;
    uint32_t expert_role = 0;
    uint32_t segment_id = no_segment;
    uint32_t prefetch_group = 0;
    uint32_t cache_policy = 0;
    uint32_t reserved = 0;
};

// Checks, in the order given, that `chunks` tile [0, logical_nbytes) exactly
// and that shuffled chunks fit `shuffle_elem_size`. Messages are
// path + ": tensor " + name + ...; an empty list passes only for 0 bytes.
void validate_chunk_list(const std::vector<chunk_record> &chunks, uint64_t logical_nbytes,
                         uint32_t shuffle_elem_size, const std::string &path,
                         std::string_view name);

}  // namespace zarkload
