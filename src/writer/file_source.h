// Tensor bytes read from a range of a file the caller holds open: checked
// before anything is written, read into buffers by the encoding workers, or
// copied into the destination in bounded pieces by the writing thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "format/vocabulary.h"

namespace zarkload {

// The `size` bytes at `offset` of the open descriptor `fd`, which belongs to
// the caller and stays open for the whole call. `label` names the file in
// errors: the caller's name for it, else "descriptor N".
struct file_source {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string label;
};

// Pieces an in-kernel copy moves at a time.
inline constexpr uint64_t source_copy_piece = 8ull << 20;

// Throws an error(context + ": ...") unless `fd` is an open descriptor
// that may be read and, when it is a regular file, holds the whole range.
// Stores the file's identity in `device`/`inode` (so that a source can be
// told apart from the destination).
void check_file_source(const file_source &source, const std::string &context, dev_t &device,
                       ino_t &inode);

// Reads the `n` bytes at `at` (relative to the range) into `into`. A failed
// read, or one that ends early, throws an error(context + ": ...")
// saying which and where.
void read_file_source(const file_source &source, uint64_t at, uint8_t *into, uint64_t n,
                      const std::string &context);

// Copies the whole range to `out` at `out_offset`: in the kernel
// (copy_file_range) in pieces of at most source_copy_piece bytes when no
// checksum is wanted, else (or where the kernel cannot copy) through one
// buffer of at most digest_block_size bytes, with the `checksum_type` digest
// taken over the pieces into `checksum`. `written(end)` is called after each
// piece with the output offset reached. Read failures throw as
// read_file_source does; write failures as write_all_at on a ZARK container.
void copy_file_source(const file_source &source, int out, uint64_t out_offset,
                      const std::string &out_path, uint32_t checksum_type, checksum_field &checksum,
                      const std::string &context, const std::function<void(uint64_t)> &written);

}  // namespace zarkload
