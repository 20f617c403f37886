// Directory records: bytes and checks.
#include "format/records.h"

#include "base/error.h"

namespace zarkload {
namespace {

// The u32 length prefix caps a string at UINT32_MAX bytes; a longer one throws invalid_argument
// before anything is appended, so `out` is left unchanged.
void put_compact_string(byte_appender &out, std::string_view text) {
    if (text.size() > UINT32_MAX) {
        throw error(error_kind::invalid_argument, "ZARK compact string too large");
    }
    out.put_u32(static_cast<uint32_t>(text.size()));
    out.put_bytes(text);
}

}  // namespace

// Sets one bit for each optional field that differs from its default (raw_dense storage, stored
// size equal to logical size, zero tensor flags, no codec, zero shuffle size, no checksum), so an
// entry holding only defaults gets flags 0 and carries none of the optional fields.
uint32_t directory_flags(const tensor_entry_fields &e) {
    uint32_t flags = 0;
    if (e.storage_format != storage_raw_dense) flags |= dir_has_storage_format;
    if (e.stored_nbytes != e.logical_nbytes) flags |= dir_has_stored_nbytes;
    if (e.tensor_flags != 0) flags |= dir_has_tensor_flags;
    if (e.compression_codec != codec_none) flags |= dir_has_compression_codec;
    if (e.shuffle_elem_size != 0) flags |= dir_has_shuffle_elem_size;
    if (e.checksum_type != checksum_none) flags |= dir_has_checksum;
    return flags;
}

// Counts the bytes encode_entry writes for the same flags, and must change with it. For example, a
// 1-byte name, a 3-byte dtype, rank 2 and flags 0 give 4+1+4+4+16+4+3+8 = 44.
uint64_t directory_entry_size(const tensor_entry_fields &e, uint64_t rank, uint32_t flags) {
    uint64_t size = 4 + e.name.size() + 4 + 4 + 8 * rank + 4 + e.dtype.size() + 8;
    if (flags & dir_has_storage_format) size += 4 + e.storage_format.size();
    if (flags & dir_has_stored_nbytes) size += 8;
    if (flags & dir_has_tensor_flags) size += 4;
    if (flags & dir_has_compression_codec) size += 4;
    if (flags & dir_has_shuffle_elem_size) size += 4;
    if (flags & dir_has_checksum) size += 4 + checksum_field_size;
    return size;
}

void encode_entry(byte_appender &out, const tensor_entry_fields &e,
                  const std::vector<uint64_t> &dims) {
    // Computed once so that the flags written and the optional fields that follow them agree.
    const uint32_t flags = directory_flags(e);
    put_compact_string(out, e.name);
    out.put_u32(flags);
    out.put_u32(static_cast<uint32_t>(dims.size()));
    // Dimensions are written last first; the parser's read_shape reverses them back. For example,
    // dims {2, 3} go out as 3 then 2.
    for (auto d = dims.rbegin(); d != dims.rend(); ++d) out.put_u64(*d);
    put_compact_string(out, e.dtype);
    out.put_u64(e.payload_offset);
    if (flags & dir_has_storage_format) put_compact_string(out, e.storage_format);
    if (flags & dir_has_stored_nbytes) out.put_u64(e.stored_nbytes);
    if (flags & dir_has_tensor_flags) out.put_u32(e.tensor_flags);
    if (flags & dir_has_compression_codec) out.put_u32(e.compression_codec);
    if (flags & dir_has_shuffle_elem_size) out.put_u32(e.shuffle_elem_size);
    if (flags & dir_has_checksum) {
        out.put_u32(e.checksum_type);
        out.put_bytes(e.checksum.data(), e.checksum.size());
    }
}

// The checks run in a fixed order, so the first failing one names the fault.
entry_fault tensor_entry_fault(const tensor_entry_fields &e) {
    // An empty result means every check passed; otherwise the fault is the message split around
    // the tensor name, which the caller inserts between `before` and `after`.
    if (e.tensor_flags > max_payload_flags) return {": tensor ", " has unknown tensor flags"};
    if (e.compression_codec > max_codec) {
        return {": tensor ", " has unknown compression codec"};
    }
    if (e.dtype.empty() || e.storage_format.empty()) {
        return {": tensor ", " has empty dtype or storage format"};
    }
    const bool compressed = e.tensor_flags & flag_compressed;
    const bool shuffled = e.tensor_flags & flag_byte_shuffled;
    if (!compressed && e.compression_codec != codec_none) {
        return {": uncompressed tensor ", " has non-NONE codec"};
    }
    // Only an uncompressed raw_dense tensor must store exactly its logical bytes; a compressed one
    // may store any size.
    if (e.storage_format == storage_raw_dense && !compressed &&
        e.stored_nbytes != e.logical_nbytes) {
        return {": raw_dense tensor ", " stored_nbytes != logical_nbytes"};
    }
    if (compressed && e.compression_codec == codec_none) {
        return {": compressed tensor ", " has NONE codec"};
    }
    if (shuffled && e.shuffle_elem_size == 0) {
        return {": byte-shuffled tensor ", " has zero shuffle size"};
    }
    // The zero-size case was rejected just above, so this modulo never divides by zero.
    if (shuffled && e.logical_nbytes % e.shuffle_elem_size != 0) {
        return {": byte-shuffled tensor ", " has incompatible logical size"};
    }
    // The parser takes payload_offset + stored_nbytes as the range end, so the sum must fit in a
    // u64. For example, offset UINT64_MAX-10 with 11 stored bytes is a fault.
    if (e.stored_nbytes > UINT64_MAX - e.payload_offset) {
        return {": tensor ", " payload range overflows"};
    }
    return {};
}

// This is a fixed layout of four u32 fields, four u64 fields and four more u32 fields, then the
// checksum bytes; decode_chunk_record reads the same order, so both must change together.
void encode_record(byte_appender &out, const chunk_record &c) {
    out.put_u32(c.tensor_id);
    out.put_u32(c.chunk_id);
    out.put_u64(c.logical_offset);
    out.put_u64(c.logical_size);
    out.put_u64(c.payload_offset);
    out.put_u64(c.stored_size);
    out.put_u32(c.codec);
    out.put_u32(c.flags);
    out.put_u32(c.checksum_type);
    out.put_u32(c.reserved);
    out.put_bytes(c.checksum.data(), c.checksum.size());
}

chunk_record decode_chunk_record(byte_source &in) {
    chunk_record c;
    c.tensor_id = in.read_u32();
    c.chunk_id = in.read_u32();
    c.logical_offset = in.read_u64();
    c.logical_size = in.read_u64();
    c.payload_offset = in.read_u64();
    c.stored_size = in.read_u64();
    c.codec = in.read_u32();
    c.flags = in.read_u32();
    c.checksum_type = in.read_u32();
    c.reserved = in.read_u32();
    in.read(c.checksum.data(), c.checksum.size());
    return c;
}

// The checks run in a fixed order, so the first failing one names the fault.
const char *chunk_fault(const chunk_record &c, uint64_t tensor_count, std::set<uint64_t> &pairs) {
    // The tensor_id is checked first, which keeps the parser's later tensors_[c.tensor_id] lookups
    // in range.
    if (c.tensor_id >= tensor_count) return ": chunk record references invalid tensor_id";
    // The tensor_id goes in the high 32 bits and the chunk_id in the low 32, so each pair has one
    // key. `pairs` spans every record of one parse, so a repeated pair is caught wherever it
    // appears.
    if (!pairs.insert((uint64_t{c.tensor_id} << 32) | c.chunk_id).second) {
        return ": duplicate chunk record";
    }
    if (c.reserved != 0) return ": chunk record has non-zero reserved field";
    if (c.flags > max_payload_flags) return ": chunk record has unknown flags";
    if (c.codec > max_codec) return ": chunk record has unknown codec";
    const bool compressed = c.flags & flag_compressed;
    if (compressed && c.codec == codec_none) return ": compressed chunk has NONE codec";
    if (!compressed && c.codec != codec_none) return ": uncompressed chunk has non-NONE codec";
    // Zero sizes are refused, so every accepted chunk yields a non-empty logical range and payload
    // range.
    if (c.logical_size == 0 || c.stored_size == 0) return ": chunk record has zero size";
    return nullptr;
}

// The parser calls this only after the first overload passed, so `tensor` is the record's valid
// owner.
const char *chunk_fault(const chunk_record &c, const tensor_entry_fields &tensor) {
    if (tensor.storage_format != storage_chunked_raw_dense) {
        return ": chunk record attached to non-chunked tensor";
    }
    // The offset is checked first so the subtraction cannot wrap. For example, logical 100, offset
    // 60 and size 50 leave 40 < 50, which is a fault.
    if (c.logical_offset > tensor.logical_nbytes ||
        tensor.logical_nbytes - c.logical_offset < c.logical_size) {
        return ": chunk logical range exceeds tensor logical size";
    }
    // The zero shuffle size is tested before the modulo so that it never divides by zero.
    if ((c.flags & flag_byte_shuffled) &&
        (tensor.shuffle_elem_size == 0 || c.logical_size % tensor.shuffle_elem_size != 0)) {
        return ": byte-shuffled chunk has incompatible shuffle size";
    }
    if (c.stored_size > UINT64_MAX - c.payload_offset) return ": chunk payload range overflows";
    return nullptr;
}

void encode_record(byte_appender &out, const segment_record &s) {
    // The layout is eight u32 fields, two u64 fields and six u32 fields, 72 bytes in all, read
    // back in the same order by decode_segment_record.
    for (uint32_t v : {s.segment_id, s.kind, s.priority, s.flags, s.layer_start, s.layer_end,
                       s.expert_start, s.expert_end}) {
        out.put_u32(v);
    }
    out.put_u64(s.payload_offset);
    out.put_u64(s.payload_size);
    for (uint32_t v : {s.first_tensor_id, s.tensor_count, s.prefetch_group, s.device_hint,
                       s.cache_policy, s.reserved}) {
        out.put_u32(v);
    }
}

segment_record decode_segment_record(byte_source &in) {
    segment_record s;
    for (uint32_t *v : {&s.segment_id, &s.kind, &s.priority, &s.flags, &s.layer_start,
                        &s.layer_end, &s.expert_start, &s.expert_end}) {
        *v = in.read_u32();
    }
    s.payload_offset = in.read_u64();
    s.payload_size = in.read_u64();
    for (uint32_t *v : {&s.first_tensor_id, &s.tensor_count, &s.prefetch_group, &s.device_hint,
                        &s.cache_policy, &s.reserved}) {
        *v = in.read_u32();
    }
    return s;
}

// Eight u32 fields make 32 bytes, read back in the same order by decode_moe_record.
void encode_record(byte_appender &out, const moe_record &m) {
    for (uint32_t v : {m.tensor_id, m.layer_id, m.expert_id, m.expert_role, m.segment_id,
                       m.prefetch_group, m.cache_policy, m.reserved}) {
        out.put_u32(v);
    }
}

moe_record decode_moe_record(byte_source &in) {
    moe_record m;
    for (uint32_t *v : {&m.tensor_id, &m.layer_id, &m.expert_id, &m.expert_role, &m.segment_id,
                        &m.prefetch_group, &m.cache_policy, &m.reserved}) {
        *v = in.read_u32();
    }
    return m;
}

// The checks run in a fixed order, so the first failing one names the fault.
const char *segment_fault(const segment_record &s, uint64_t tensor_count,
                          std::set<uint32_t> &ids) {
    // `ids` collects every segment_id of the parse; the parser then passes it to moe_fault to
    // resolve expert references.
    if (!ids.insert(s.segment_id).second) return ": duplicate segment_id";
    if (s.reserved != 0) return ": segment record has non-zero reserved field";
    if (s.layer_end < s.layer_start) return ": segment layer range is reversed";
    if (s.expert_end < s.expert_start) return ": segment expert range is reversed";
    // This allows [first_tensor_id, first_tensor_id + tensor_count) only inside the directory,
    // written without an addition that could overflow. For example, 10 tensors with first 8 and
    // count 3 leave 2 < 3, which is a fault; first 10 with count 0 passes.
    if (s.first_tensor_id > tensor_count || tensor_count - s.first_tensor_id < s.tensor_count) {
        return ": segment tensor range exceeds tensor directory";
    }
    if (s.payload_size > UINT64_MAX - s.payload_offset) return ": segment payload range overflows";
    return nullptr;
}

const char *moe_fault(const moe_record &m, uint64_t tensor_count, std::set<uint32_t> &tensor_ids,
                      const uint64_t *n_experts, const std::set<uint32_t> &segment_ids) {
    if (m.reserved != 0) return ": MoE expert record has non-zero reserved field";
    if (m.tensor_id >= tensor_count) return ": MoE expert record references invalid tensor_id";
    if (!tensor_ids.insert(m.tensor_id).second) return ": duplicate MoE expert tensor_id";
    // `n_experts` is null when zark.moe.n_experts is absent, and then expert_id is not bounded.
    if (n_experts != nullptr && m.expert_id >= *n_experts) {
        return ": MoE expert_id exceeds zark.moe.n_experts";
    }
    // The reference is checked only when the record names a segment and at least one segment
    // record was read; with an empty segment directory any segment_id passes.
    if (m.segment_id != no_segment && !segment_ids.empty() && segment_ids.count(m.segment_id) == 0) {
        return ": MoE expert record references unknown segment_id";
    }
    return nullptr;
}

}  // namespace zarkload
