// Strict parsing of a ZARKKV file's header, metadata and entry directory into
// the description callers locate and decode entries with. No payload byte is
// read; the payload ranges are checked for consistency only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/metadata.h"
#include "kvcache/kv_layout.h"

namespace zarkload {

struct kv_description {
    uint32_t version = kv_version;
    metadata_list metadata;
    std::vector<kv_entry> entries;  // in file order; an entry's id is its position
    uint64_t payload_offset = 0;    // the absolute data start
};

// Parses the file through positional reads of `fd` (never closed or moved),
// trusting `file_size` as the number of readable bytes. Names and dtypes
// that are not UTF-8 throw text_not_utf8 as their entry is read.
kv_description parse_kv_fd(int32_t fd, const std::string &path, uint64_t file_size);

}  // namespace zarkload
