// Assembling a ZARK container from tensor records and metadata. The writer
// produces no payload bytes of its own: every payload is copied unchanged
// from the source file its record names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/metadata.h"
#include "writer/tensor_record.h"

namespace zarkload {

// Throws "ZARK alignment must be non-zero" for 0.
void check_write_alignment(uint64_t alignment);

// Throws unless the record's logical_nbytes is what its dtype and shape make.
void check_logical_nbytes(const tensor_record &r);

// Writes header, `metadata`, one directory entry per record, zero padding to
// a multiple of `alignment`, then the payloads back to back in record order.
// Every source is opened before `path`, so a source that cannot be read (or
// is the output itself) leaves an existing file untouched.
void write_file(const std::string &path, const std::vector<tensor_record> &records,
                const metadata_list &metadata, uint64_t alignment);

}  // namespace zarkload
