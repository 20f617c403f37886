// Encoding tensor bytes into an encoded payload file: each tensor stored raw
// or as one ZSTD frame, whichever the caller's codec and ratio choose, one
// payload after another. The updated records feed write_file unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "writer/tensor_record.h"

namespace zarkload {

// Throws unless `codec` is 0 (raw), 1 or all ones (ZSTD) and `min_ratio` is
// in (0, 1].
void check_encode_options(uint32_t codec, double min_ratio);

// Reads each record's logical bytes (src_filename at src_offset), encodes
// them into `path` one after another and rewrites the record to describe the
// stored payload there: payload_offset and src_offset become its offset in
// `path`, src_filename `path`. `codec` 1 (or all ones) compresses at `level`
// and keeps a frame only when it is smaller and its size ratio is at most
// `min_ratio`.
void encode_file_tensors(const std::string &path, std::vector<tensor_record> &records,
                         uint32_t codec, int32_t level, double min_ratio);

}  // namespace zarkload
