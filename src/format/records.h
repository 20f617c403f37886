// The fixed-size records of a container's optional directories, each with
// its encoding and decoding side by side (field for field, little-endian,
// in the order of the structs in format/container.h), and the checks a
// record must pass. The parser and the writers use the same checks, so a
// record a reader would refuse is refused by a writer in the same words;
// each returns the text of the first fault (to follow the file's path in a
// message) or null.
#pragma once

#include <cstdint>
#include <set>

#include "format/binary.h"
#include "format/container.h"

namespace zarkload {

// Chunk records: 88 bytes.
void encode_record(byte_appender &out, const chunk_record &c);
chunk_record decode_chunk_record(byte_source &in);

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
