// Reading and appending ZARKKV entry records.
#include "kvcache/kv_layout.h"

namespace zarkload {
namespace {

// A u64 byte length followed by that many bytes. In descriptor mode the
// bytes land in the returned string directly, without a second copy.
std::string read_length_prefixed(byte_source &source) {
    uint64_t length = source.read_u64();
    std::string bytes;
    std::string_view view = source.read_view(length, bytes);
    if (source.in_memory()) bytes.assign(view);
    return bytes;
}

}  // namespace

kv_entry read_kv_entry(byte_source &source) {
    kv_entry e;
    e.name = read_length_prefixed(source);
    e.layer_id = source.read_u32();
    e.kv_role = source.read_u32();
    e.sequence_id = source.read_u64();
    e.token_start = source.read_u64();
    e.token_count = source.read_u64();
    // One read per dimension: the list grows only with dimensions that exist.
    uint32_t ndim = source.read_u32();
    for (uint32_t i = 0; i < ndim; ++i) e.shape.push_back(source.read_u64());
    e.dtype = read_length_prefixed(source);
    e.payload_offset = source.read_u64();
    e.logical_nbytes = source.read_u64();
    e.stored_nbytes = source.read_u64();
    e.flags = source.read_u32();
    e.codec = source.read_u32();
    e.shuffle_elem_size = source.read_u32();
    e.reserved = source.read_u32();
    e.checksum_type = source.read_u32();
    source.read(e.checksum.data(), e.checksum.size());
    return e;
}

void append_kv_entry(byte_appender &out, const kv_entry &e) {
    out.put_length_prefixed(e.name);
    out.put_u32(e.layer_id);
    out.put_u32(e.kv_role);
    out.put_u64(e.sequence_id);
    out.put_u64(e.token_start);
    out.put_u64(e.token_count);
    out.put_u32(static_cast<uint32_t>(e.shape.size()));
    for (uint64_t d : e.shape) out.put_u64(d);
    out.put_length_prefixed(e.dtype);
    out.put_u64(e.payload_offset);
    out.put_u64(e.logical_nbytes);
    out.put_u64(e.stored_nbytes);
    out.put_u32(e.flags);
    out.put_u32(e.codec);
    out.put_u32(e.shuffle_elem_size);
    out.put_u32(e.reserved);
    out.put_u32(e.checksum_type);
    out.put_bytes(e.checksum.data(), e.checksum.size());
}

bool kv_padding(uint64_t directory_end, uint64_t alignment, uint64_t &pad) {
    uint64_t rest = directory_end % alignment;
    pad = rest == 0 ? 0 : alignment - rest;
    return pad <= UINT64_MAX - directory_end;
}

}  // namespace zarkload
