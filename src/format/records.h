// The tensor directory entry and the fixed-size records of a container's
// optional directories, each with its encoding and decoding side by side
// (field for field, little-endian, in the order of the structs in
// format/container.h), and the checks a record must pass. The parser and
// the writers use the same checks, so a record a reader would refuse is
// refused by a writer in the same words; each returns the text of the first
// fault (to follow the file's path in a message) or null.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "format/binary.h"
#include "format/container.h"

namespace zarkload {

// A tensor directory entry: the name (u32 length, bytes), the directory
// flags (u32), the rank (u32) and the dimensions (u64 each, last first), the
// dtype (u32 length, bytes) and payload_offset (u64); then, in the order of
// the dir_has_* flags, the optional fields the flags announce. A field left
// out reads as its default: storage format raw_dense, stored_nbytes the
// logical size, the others zero. The shape is kept apart (its owner stores
// it as it likes); strings are views the owner keeps alive.
//
// How an entry's payload is stored: the optional fields but the storage
// format. The writers' tensor records hold them too.
struct stored_payload_fields {
    uint64_t stored_nbytes = 0;
    uint32_t tensor_flags = 0;
    uint32_t compression_codec = codec_none;
    uint32_t shuffle_elem_size = 0;
    uint32_t checksum_type = checksum_none;
    checksum_field checksum{};
};

struct tensor_entry_fields : stored_payload_fields {
    std::string_view name;
    std::string_view dtype;
    uint64_t payload_offset = 0;
    uint64_t logical_nbytes = 0;  // from dtype and shape; not stored
    std::string_view storage_format = storage_raw_dense;
};

// The directory flags of `e`: an optional field is written, and its flag
// set, exactly when its value differs from its default.
uint32_t directory_flags(const tensor_entry_fields &e);

// The size in bytes of the entry of `e` and `rank` dimensions written with
// `flags`.
uint64_t directory_entry_size(const tensor_entry_fields &e, uint64_t rank, uint32_t flags);

// Writes the entry of `e` with its shape `dims` (in callers' order). A string
// longer than 4,294,967,295 bytes throws "ZARK compact string too large".
void encode_entry(byte_appender &out, const tensor_entry_fields &e,
                  const std::vector<uint64_t> &dims);

// The optional fields `flags` announce, read into `e` (whose logical_nbytes
// is known); the rest keep their defaults. `read_string` reads a compact
// string and returns a view its caller keeps alive. The fixed part before
// them is read by the parser itself, which checks each field as it comes.
template <typename ReadString>
void decode_entry_fields(byte_source &in, uint32_t flags, tensor_entry_fields &e,
                         ReadString &&read_string) {
    if (flags & dir_has_storage_format) e.storage_format = read_string();
    e.stored_nbytes = (flags & dir_has_stored_nbytes) ? in.read_u64() : e.logical_nbytes;
    if (flags & dir_has_tensor_flags) e.tensor_flags = in.read_u32();
    if (flags & dir_has_compression_codec) e.compression_codec = in.read_u32();
    if (flags & dir_has_shuffle_elem_size) e.shuffle_elem_size = in.read_u32();
    if (flags & dir_has_checksum) {
        e.checksum_type = in.read_u32();
        in.read(e.checksum.data(), e.checksum.size());
    }
}

// A fault of a tensor entry, told as the text before and after its name
// (": tensor ", " has unknown tensor flags"); both null when there is none.
struct entry_fault {
    const char *before = nullptr;
    const char *after = nullptr;
    explicit operator bool() const { return before != nullptr; }
};

// The first fault of `e` whose checksum field has passed
// check_checksum_field.
entry_fault tensor_entry_fault(const tensor_entry_fields &e);

// Chunk records: 88 bytes.
void encode_record(byte_appender &out, const chunk_record &c);
chunk_record decode_chunk_record(byte_source &in);

// The next chunk record of a directory of `tensor_count` tensors, alone;
// `pairs` holds the (tensor_id << 32 | chunk_id) of the records before it
// and gains its own.
const char *chunk_fault(const chunk_record &c, uint64_t tensor_count, std::set<uint64_t> &pairs);
// Then the chunk record against the entry of its tensor. The checksum field
// is checked last, by check_checksum_field.
const char *chunk_fault(const chunk_record &c, const tensor_entry_fields &tensor);

// Segment records: 72 bytes; payload_offset and payload_size are u64, the
// other fields u32.
void encode_record(byte_appender &out, const segment_record &s);
segment_record decode_segment_record(byte_source &in);

// MoE expert records: 32 bytes, eight u32.
void encode_record(byte_appender &out, const moe_record &m);
moe_record decode_moe_record(byte_source &in);

// The next segment of a directory of a container with `tensor_count`
// tensors; `ids` holds the segment ids seen before it and gains its own.
const char *segment_fault(const segment_record &s, uint64_t tensor_count,
                          std::set<uint32_t> &ids);

// The next MoE record; `tensor_ids` holds the tensors of the records seen
// before it and gains its own. `n_experts` is zark.moe.n_experts, or null
// when the metadata has none; `segment_ids` are the directory's segments.
const char *moe_fault(const moe_record &m, uint64_t tensor_count, std::set<uint32_t> &tensor_ids,
                      const uint64_t *n_experts, const std::set<uint32_t> &segment_ids);

}  // namespace zarkload
