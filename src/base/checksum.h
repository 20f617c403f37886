// Digests over bytes in memory: CRC-32 as zlib computes it and SHA-256
// through OpenSSL's EVP interface.
//
// Stored checksums travel in 32-byte fields: a CRC-32 fills bytes 0-3
// little-endian, a SHA-256 all 32 bytes in digest order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarkload {

using sha256_digest = std::array<uint8_t, 32>;

// Extends a running CRC-32 (reflected 0xEDB88320, zlib's chaining: start from
// 0, extend block by block) over `length` bytes at `data`.
uint32_t crc32_extend(uint32_t crc, const void *data, size_t length);

// SHA-256 of `length` bytes at `data`, in one update.
sha256_digest sha256_bytes(const void *data, size_t length);

}  // namespace zarkload
