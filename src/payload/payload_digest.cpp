// Range check and lock handling around the file-range digests.
#include "payload/payload_digest.h"

#include <stdexcept>

#include "payload/digest.h"

namespace zarkload {
namespace {

void check_range(const std::string &path, uint64_t header_length, uint64_t file_size) {
    if (file_size < header_length) {
        throw std::runtime_error(path + ": header length exceeds file size");
    }
}

}  // namespace

uint32_t payload_crc32_fd(int32_t fd, const std::string &path, uint64_t header_length,
                          uint64_t file_size) {
    check_range(path, header_length, file_size);
    return crc32_fd_range(fd, path, header_length, file_size - header_length);
}

py::bytes payload_sha256_fd(int32_t fd, const std::string &path, uint64_t header_length,
                            uint64_t file_size) {
    sha256_digest digest{};
    {
        py::gil_scoped_release unlocked;
        check_range(path, header_length, file_size);
        sha256_fd_range(fd, path, header_length, file_size - header_length, digest);
    }
    return py::bytes(reinterpret_cast<const char *>(digest.data()), digest.size());
}

}  // namespace zarkload
