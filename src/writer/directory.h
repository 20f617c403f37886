// Encoding the parts of a ZARK container that precede the payload area: the
// fixed header, and the tensor directory entries of the writers' records
// (format/records.h encodes every directory record). The container writers
// build their header block with these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/binary.h"
#include "format/container.h"
#include "format/records.h"
#include "writer/tensor_record.h"

namespace zarkload {

// "ZARK", the version, the tensor count and the metadata entry count.
void append_fixed_header(byte_appender &out, uint64_t tensor_count, uint64_t metadata_count);

// The directory entry of `r` (format/records.h encodes it).
tensor_entry_fields entry_fields(const tensor_record &r);

// The size in bytes of the directory entry of `r` with `flags`.
uint64_t directory_entry_size(const tensor_record &r, uint32_t flags);

// One tensor directory entry.
void append_directory_entry(byte_appender &out, const tensor_record &r);

// The two checksum entries that end the metadata of every container our
// writers make: the directory checksum, then the header checksum, each a u32
// holding 0 until seal_header fills it in. The metadata count includes them.
inline constexpr uint64_t header_checksum_entries = 2;
void append_header_checksums(byte_appender &out);

// Fills in the two checksums of `header` (header, metadata and directories,
// without padding), whose metadata ends with append_header_checksums at
// `metadata_end`: the directory checksum over [metadata_end, end), then the
// header checksum over everything, its own value still zero.
void seal_header(std::vector<uint8_t> &header, uint64_t metadata_end);

// Zero bytes that raise `length` to a multiple of `alignment` (non-zero).
inline uint64_t padding_for(uint64_t length, uint64_t alignment) {
    return (alignment - length % alignment) % alignment;
}

}  // namespace zarkload
