// Digests of a byte range of an open descriptor, streamed through one
// bounded block buffer so any file size is digested in constant memory.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/sha256_stream.h"
#include "format/binary.h"
#include "payload/digest.h"

namespace zarkload {
namespace {

struct free_block {
    void operator()(uint8_t *p) const { std::free(p); }
};
using block_buffer = std::unique_ptr<uint8_t, free_block>;

// min(max(length, 1), block size) zero-filled bytes; even an empty range gets
// one byte so that every call owns a valid buffer.
block_buffer allocate_block(uint64_t length) {
    size_t n = static_cast<size_t>(std::min(std::max<uint64_t>(length, 1), digest_block_size));
    block_buffer block(static_cast<uint8_t *>(std::calloc(n, 1)));
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

uint32_t crc32_fd_range(int fd, const std::string &path, uint64_t offset, uint64_t length) {
    block_buffer block = allocate_block(length);
    uint32_t crc = 0;
    read_in_blocks(fd, path, offset, length, [&](uint64_t) { return block.get(); },
                   [&](const uint8_t *p, size_t n) { crc = crc32_extend(crc, p, n); });
    return crc;
}

void sha256_fd_range(int fd, const std::string &path, uint64_t offset, uint64_t length,
                     sha256_digest &out) {
    static const sha256_failure_words words{
        "OpenSSL EVP_DigestInit_ex(SHA256) failed: ", "OpenSSL EVP_DigestUpdate(SHA256) failed: ",
        "OpenSSL EVP_DigestFinal_ex(SHA256) failed: ", "OpenSSL SHA256 digest length mismatch"};
    block_buffer block = allocate_block(length);
    sha256_stream stream(words);
    read_in_blocks(fd, path, offset, length, [&](uint64_t) { return block.get(); },
                   [&](const uint8_t *p, size_t n) { stream.update(p, n); });
    out = stream.finish();
}

}  // namespace zarkload
