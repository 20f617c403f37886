// Directory entries and records, in the byte order readers take them in.
#include "writer/directory.h"

#include <stdexcept>

namespace zarkload {

void append_fixed_header(byte_appender &out, uint64_t tensor_count, uint64_t metadata_count) {
    out.put_bytes(zark_magic, sizeof(zark_magic));
    out.put_u32(zark_version);
    out.put_u64(tensor_count);
    out.put_u64(metadata_count);
}

void put_compact_string(byte_appender &out, const std::string &text) {
    if (text.size() > UINT32_MAX) throw std::runtime_error("ZARK compact string too large");
    out.put_u32(static_cast<uint32_t>(text.size()));
    out.put_bytes(text);
}

uint32_t directory_flags(const tensor_record &r) {
    uint32_t flags = 0;
    if (r.storage_format != storage_raw_dense) flags |= dir_has_storage_format;
    if (r.stored_nbytes != r.logical_nbytes) flags |= dir_has_stored_nbytes;
    if (r.tensor_flags != 0) flags |= dir_has_tensor_flags;
    if (r.compression_codec != codec_none) flags |= dir_has_compression_codec;
    if (r.shuffle_elem_size != 0) flags |= dir_has_shuffle_elem_size;
    if (r.checksum_type != checksum_none) flags |= dir_has_checksum;
    return flags;
}

uint64_t directory_entry_size(const tensor_record &r, uint32_t flags) {
    uint64_t size = 4 + r.name.size() + 4 + 4 + 8 * r.shape.size() + 4 + r.logical_dtype.size() + 8;
    if (flags & dir_has_storage_format) size += 4 + r.storage_format.size();
    if (flags & dir_has_stored_nbytes) size += 8;
    if (flags & dir_has_tensor_flags) size += 4;
    if (flags & dir_has_compression_codec) size += 4;
    if (flags & dir_has_shuffle_elem_size) size += 4;
    if (flags & dir_has_checksum) size += 4 + checksum_field_size;
    return size;
}

void append_directory_entry(byte_appender &out, const tensor_record &r) {
    const uint32_t flags = directory_flags(r);
    put_compact_string(out, r.name);
    out.put_u32(flags);
    out.put_u32(static_cast<uint32_t>(r.shape.size()));
    for (auto d = r.shape.rbegin(); d != r.shape.rend(); ++d) out.put_u64(*d);
    put_compact_string(out, r.logical_dtype);
    out.put_u64(r.payload_offset);
    if (flags & dir_has_storage_format) put_compact_string(out, r.storage_format);
    if (flags & dir_has_stored_nbytes) out.put_u64(r.stored_nbytes);
    if (flags & dir_has_tensor_flags) out.put_u32(r.tensor_flags);
    if (flags & dir_has_compression_codec) out.put_u32(r.compression_codec);
    if (flags & dir_has_shuffle_elem_size) out.put_u32(r.shuffle_elem_size);
    if (flags & dir_has_checksum) {
        out.put_u32(r.checksum_type);
        out.put_bytes(r.checksum.data(), r.checksum.size());
    }
}

}  // namespace zarkload
