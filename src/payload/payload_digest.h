// The digests of a container's payload range: everything from the header
// length up to the file size. A header length beyond the file size is a
// corrupt description and is refused before any read.
#pragma once

#include <cstdint>
#include <string>

#include "base/checksum.h"

namespace zarkload {

// CRC-32 of [header_length, file_size) of fd.
uint32_t payload_crc32_fd(int32_t fd, const std::string &path, uint64_t header_length,
                          uint64_t file_size);

// SHA-256 of the same range.
sha256_digest payload_sha256_fd(int32_t fd, const std::string &path, uint64_t header_length,
                                uint64_t file_size);

}  // namespace zarkload
