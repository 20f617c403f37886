// The fixed header, and directory entries of the writers' records.
#include "writer/directory.h"

#include <cstring>

#include "base/checksum.h"
#include "format/metadata.h"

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

namespace {

// The bytes of a u32 metadata entry after its value: none; before it, the
// u64 key length, the key and the u32 type code.
uint64_t u32_entry_size(const char *key) {
    return sizeof(uint64_t) + std::strlen(key) + 2 * sizeof(uint32_t);
}

void append_u32_entry(byte_appender &out, const char *key) {
    out.put_length_prefixed(key);
    out.put_u32(value_u32);
    out.put_u32(0);
}

}  // namespace

void append_header_checksums(byte_appender &out) {
    append_u32_entry(out, key_directory_crc32);
    append_u32_entry(out, key_header_crc32);
}

void seal_header(std::vector<uint8_t> &header, uint64_t metadata_end) {
    const uint64_t header_value = metadata_end - sizeof(uint32_t);
    const uint64_t directory_value = header_value - u32_entry_size(key_header_crc32);
    store_u32_le(header.data() + directory_value,
                 crc32_extend(0, header.data() + metadata_end, header.size() - metadata_end));
    store_u32_le(header.data() + header_value, crc32_extend(0, header.data(), header.size()));
}

}  // namespace zarkload
