// Digests over payload bytes read from a file range, block by block.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/checksum.h"
#include "format/binary.h"

namespace zarkload {

// Block a file range is read and digested in. Small enough that a block is
// still in the processor's cache when it is digested right after its read;
// a block that spills to memory roughly halves the CRC's throughput.
inline constexpr uint64_t digest_block_size = 1ull << 20;

// Reads the `length` bytes at `offset` of `fd` in blocks of at most
// digest_block_size, each into `place(done)` (done: the bytes read before
// it), and hands each block to `consume` right after its read.
template <typename Place, typename Consume>
void read_in_blocks(int fd, const std::string &path, uint64_t offset, uint64_t length,
                    Place &&place, Consume &&consume) {
    for (uint64_t done = 0; done < length;) {
        uint64_t n = std::min(length - done, digest_block_size);
        uint8_t *block = place(done);
        read_exact_at(fd, offset + done, block, n, path);
        consume(static_cast<const uint8_t *>(block), static_cast<size_t>(n));
        done += n;
    }
}

// Digests of the `length` bytes at `offset` of `fd`, read with read_exact_at
// in blocks of at most digest_block_size through one buffer owned by the
// call. Read failures throw path + ": failed to read ZARK tensor payload".
uint32_t crc32_fd_range(int fd, const std::string &path, uint64_t offset, uint64_t length);
void sha256_fd_range(int fd, const std::string &path, uint64_t offset, uint64_t length,
                     sha256_digest &out);

}  // namespace zarkload
