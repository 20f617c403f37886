// The range check around the file-range digests.
#include "payload/payload_digest.h"

#include "base/error.h"
#include "payload/digest.h"

namespace zarkload {
namespace {

void check_range(const std::string &path, uint64_t header_length, uint64_t file_size) {
    if (file_size < header_length) {
        throw error(error_kind::corrupt, path + ": header length exceeds file size");
    }
}

}  // namespace

uint32_t payload_crc32_fd(int32_t fd, const std::string &path, uint64_t header_length,
                          uint64_t file_size) {
    check_range(path, header_length, file_size);
    return crc32_fd_range(fd, path, header_length, file_size - header_length);
}

sha256_digest payload_sha256_fd(int32_t fd, const std::string &path, uint64_t header_length,
                                uint64_t file_size) {
    check_range(path, header_length, file_size);
    sha256_digest digest{};
    sha256_fd_range(fd, path, header_length, file_size - header_length, digest);
    return digest;
}

}  // namespace zarkload
