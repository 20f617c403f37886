// Directory records: bytes and checks.
#include "format/records.h"

namespace zarkload {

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

void encode_record(byte_appender &out, const segment_record &s) {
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
    if (!ids.insert(s.segment_id).second) return ": duplicate segment_id";
    if (s.reserved != 0) return ": segment record has non-zero reserved field";
    if (s.layer_end < s.layer_start) return ": segment layer range is reversed";
    if (s.expert_end < s.expert_start) return ": segment expert range is reversed";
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
    if (n_experts != nullptr && m.expert_id >= *n_experts) {
        return ": MoE expert_id exceeds zark.moe.n_experts";
    }
    if (m.segment_id != no_segment && !segment_ids.empty() && segment_ids.count(m.segment_id) == 0) {
        return ": MoE expert record references unknown segment_id";
    }
    return nullptr;
}

}  // namespace zarkload
