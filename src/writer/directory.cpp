// The fixed header, and directory entries of the writers' records.
#include "writer/directory.h"

namespace zarkload {

void append_fixed_header(byte_appender &out, uint64_t tensor_count, uint64_t metadata_count) {
    out.put_bytes(zark_magic, sizeof(zark_magic));
    out.put_u32(zark_version);
    out.put_u64(tensor_count);
    out.put_u64(metadata_count);
}

tensor_entry_fields entry_fields(const tensor_record &r) {
    tensor_entry_fields e;
    static_cast<stored_payload_fields &>(e) = r;
    e.name = r.name;
    e.dtype = r.logical_dtype;
    e.payload_offset = r.payload_offset;
    e.logical_nbytes = r.logical_nbytes;
    e.storage_format = r.storage_format;
    return e;
}

uint64_t directory_entry_size(const tensor_record &r, uint32_t flags) {
    return directory_entry_size(entry_fields(r), r.shape.size(), flags);
}

void append_directory_entry(byte_appender &out, const tensor_record &r) {
    encode_entry(out, entry_fields(r), r.shape);
}

}  // namespace zarkload
