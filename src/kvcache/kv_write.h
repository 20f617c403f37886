// Writing a ZARKKV file from entry records and their payload bytes: the
// header, metadata and directory are assembled in memory, then the file is
// written front to back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/binary.h"
#include "format/metadata.h"
#include "format/vocabulary.h"
#include "kvcache/kv_layout.h"

namespace zarkload {

// Checksum kind given to an entry that names none.
inline constexpr uint32_t kv_default_checksum_type = checksum_sha256;

// The `checksum_type` field of `data`; an unknown type throws
// "unsupported ZARKKV checksum type".
checksum_field kv_computed_checksum(uint32_t checksum_type, std::string_view data);
// A checksum field the caller supplies: exactly 32 bytes that obey the rule
// of `checksum_type`.
checksum_field kv_supplied_checksum(std::string_view bytes, uint32_t checksum_type,
                                    const std::string &path);
// Throws "ZARKKV alignment must be non-zero" for 0.
void check_kv_alignment(uint64_t alignment);

// Creates (or truncates) `path`, mode 0644 before the umask, holding
// `metadata`, the `entries` in order and `payload` (every entry's stored
// bytes, at the entries' payload offsets) as the payload area, aligned to
// `alignment` (non-zero). The writer does not add "general.alignment": a
// caller using an alignment other than 32 must put it in `metadata` for
// readers to find the data start.
void write_kv_file(const std::string &path, const metadata_list &metadata,
                   const std::vector<kv_entry> &entries, const byte_appender &payload,
                   uint64_t alignment);

}  // namespace zarkload
