// Assembling a ZARKKV file image in memory, then writing it front to back.
#include "kvcache/kv_write.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/binary.h"
#include "format/metadata.h"
#include "base/unique_fd.h"
#include "format/vocabulary.h"
#include "kvcache/kv_layout.h"
#include "payload/digest.h"

namespace zarkload {
namespace {

// Everything the file will hold: header, metadata and directory; the zero
// padding's length; all payloads back to back in entry order.
struct kv_file_image {
    byte_appender head;
    uint64_t pad = 0;
};

// ---- Writing the image (interpreter lock released) -------------------------

void write_image(const std::string &path, const kv_file_image &image,
                 const byte_appender &payload) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throw_os_error(path + ": failed to open ZARKKV file for writing", errno);
    write_all(fd.get(), image.head.data(), image.head.size(), path, kv_file_kind);
    write_zeros(fd.get(), image.pad, path, kv_file_kind);
    write_all(fd.get(), payload.data(), payload.size(), path, kv_file_kind);
    // A failed close can mean buffered bytes never reached the file.
    if (fd.close() != 0 && errno != EINTR) throw_write_failure(path, kv_file_kind, errno);
}

}  // namespace

checksum_field kv_computed_checksum(uint32_t checksum_type, std::string_view data) {
    checksum_field field{};
    switch (checksum_type) {
    case checksum_none: break;
    case checksum_crc32: store_u32_le(field.data(), crc32_extend(0, data.data(), data.size())); break;
    case checksum_sha256: {
        sha256_digest digest = sha256_bytes(data.data(), data.size());
        std::copy(digest.begin(), digest.end(), field.begin());
        break;
    }
    default: throw error(error_kind::unsupported, "unsupported ZARKKV checksum type");
    }
    return field;
}

checksum_field kv_supplied_checksum(std::string_view bytes, uint32_t checksum_type,
                                 const std::string &path) {
    if (bytes.size() != checksum_field_size) {
        throw error(error_kind::invalid_argument, "ZARKKV checksum must be exactly 32 bytes");
    }
    checksum_field field;
    std::memcpy(field.data(), bytes.data(), field.size());
    check_checksum_field(checksum_type, field, path, kv_entry_label);
    return field;
}

void check_kv_alignment(uint64_t alignment) {
    if (alignment == 0) {
        throw error(error_kind::invalid_argument, "ZARKKV alignment must be non-zero");
    }
}

void write_kv_file(const std::string &path, const metadata_list &metadata,
                   const std::vector<kv_entry> &entries, const byte_appender &payload,
                   uint64_t alignment) {
    check_kv_alignment(alignment);
    kv_file_image image;
    image.head.put_bytes(kv_magic, sizeof(kv_magic));
    image.head.put_u32(kv_version);
    image.head.put_u64(entries.size());
    image.head.put_u64(metadata.size());
    append_metadata_entries(image.head, metadata);
    for (const kv_entry &e : entries) append_kv_entry(image.head, e);
    // A header held in memory is far too short for its padding to overflow.
    kv_padding(image.head.size(), alignment, image.pad);
    write_image(path, image, payload);
}

}  // namespace zarkload
