// Digests over payload bytes (CRC-32 as zlib computes it, SHA-256 through
// OpenSSL's EVP interface) and the text of OpenSSL failures.
//
// Stored checksums travel in 32-byte fields (format/vocabulary.h): a CRC-32
// fills bytes 0-3 little-endian, a SHA-256 all 32 bytes in digest order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "format/binary.h"

namespace zarkload {

using sha256_digest = std::array<uint8_t, 32>;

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

// Extends a running CRC-32 (reflected 0xEDB88320, zlib's chaining: start from
// 0, extend block by block) over `length` bytes at `data`.
uint32_t crc32_extend(uint32_t crc, const void *data, size_t length);

// SHA-256 of `length` bytes at `data`, in one update.
sha256_digest sha256_bytes(const void *data, size_t length);

// Digests of the `length` bytes at `offset` of `fd`, read with read_exact_at
// in blocks of at most digest_block_size through one buffer owned by the
// call. Read failures throw path + ": failed to read ZARK tensor payload".
uint32_t crc32_fd_range(int fd, const std::string &path, uint64_t offset, uint64_t length);
void sha256_fd_range(int fd, const std::string &path, uint64_t offset, uint64_t length,
                     sha256_digest &out);

// Text of the oldest error in the calling thread's OpenSSL error queue, which
// it removes; "unknown OpenSSL error" when the queue is empty.
std::string openssl_error_text();

}  // namespace zarkload
