// The byte layout of a ZARKKV file: blocks of an attention key/value cache,
// each stored as one entry with its own payload.
//
// A file is a 24-byte header ("ZRKV", u32 version 1, u64 entry count, u64
// metadata count), the typed metadata entries, the entry records back to
// back, zero padding up to the data start, then the payload area. The data
// start is the end of the directory rounded up to "general.alignment" (32
// when the key is absent); an entry's payload_offset is relative to it.
// Integers are little-endian; names and dtypes carry a u64 byte length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/binary.h"
#include "format/vocabulary.h"

namespace zarkload {

inline constexpr char kv_magic[4] = {'Z', 'R', 'K', 'V'};
inline constexpr uint32_t kv_version = 1;
// What write failures call the file.
inline constexpr const char *kv_file_kind = "ZARKKV file";
inline constexpr uint64_t kv_header_size = 24;
inline constexpr uint64_t kv_default_alignment = 32;
inline constexpr const char *kv_alignment_key = "general.alignment";

// The parse context closing end-of-data and read-failure messages.
inline constexpr const char *kv_context = "ZARKKV";
// The section kind named in duplicate-key messages.
inline constexpr const char *kv_metadata_kind = "ZARKKV metadata";
// How checksum-field messages name an entry.
inline constexpr const char *kv_entry_label = "ZARKKV entry";

// One entry record, field for field as stored (the reserved word included,
// so a reader can reject a non-zero one).
struct kv_entry {
    std::string name;
    uint32_t layer_id = 0;
    uint32_t kv_role = 0;
    uint64_t sequence_id = 0;
    uint64_t token_start = 0;
    uint64_t token_count = 0;
    std::vector<uint64_t> shape;  // outermost dimension first
    std::string dtype;
    uint64_t payload_offset = 0;  // relative to the data start
    uint64_t logical_nbytes = 0;
    uint64_t stored_nbytes = 0;
    uint32_t flags = 0;
    uint32_t codec = codec_none;
    uint32_t shuffle_elem_size = 0;
    uint32_t reserved = 0;
    uint32_t checksum_type = checksum_none;
    checksum_field checksum{};
};

// Reads the record at the source's position, field by field. Every length
// and count is honoured only as its bytes arrive, so a crafted one reserves
// no memory the source cannot back.
kv_entry read_kv_entry(byte_source &source);

// Appends `entry` in record order.
void append_kv_entry(byte_appender &out, const kv_entry &entry);

// Zero bytes that take a directory ending at `directory_end` to the next
// multiple of `alignment` (non-zero). Fails, returning false, when the
// data start would lie beyond 2^64 - 1.
bool kv_padding(uint64_t directory_end, uint64_t alignment, uint64_t &pad);

}  // namespace zarkload
