// Reading, verifying, decompressing and un-shuffling one stored payload, and
// delivering the result.
#include "payload/decoder.h"

// ZSTD_decompressionMargin belongs to the library's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "format/binary.h"
#include "payload/byte_shuffle.h"
#include "payload/digest.h"
#include "payload/sha256_stream.h"
#include "runtime/ext_funcs.h"

namespace zarkload {
namespace {

constexpr const char *zstd_failure = "ZARK ZSTD payload decompression failed: ";

// Every ZSTD block starts with a 3-byte header and decodes to at most 128 KiB,
// so n stored bytes can never decode to more than (n / 3 + 1) blocks' worth.
constexpr uint64_t zstd_block_header_size = 3;
constexpr uint64_t zstd_block_max_output = 128u << 10;

// Decoding in place (see decode_in_place) pays for payloads of at least this
// many logical bytes; smaller ones take the ordinary path.
constexpr uint64_t in_place_threshold = 8ull << 20;
// The room reserved for in-place decoding past the decoded bytes: the
// largest frame header, the frame checksum, one block header per 4 KiB of
// output and one whole block. The library's compressor writes 128 KiB blocks
// and splits some where that pays, so its frames fit with room to spare.
constexpr uint64_t zstd_frame_header_max = 18;
constexpr uint64_t zstd_frame_checksum_size = 4;
constexpr uint64_t in_place_bytes_per_block = 4u << 10;

[[noreturn]] void fail_tensor(const std::string &path, const std::string &name,
                              const char *what) {
    throw std::runtime_error(path + ": tensor " + name + what);
}

void check_description(const std::string &path, const std::string &name,
                       const stored_payload &p) {
    if (p.flags > max_payload_flags) fail_tensor(path, name, " has unknown tensor flags");
    if (!(p.flags & flag_compressed) && p.codec != codec_none) {
        fail_tensor(path, name, " is uncompressed but has a non-NONE codec");
    }
    if ((p.flags & flag_byte_shuffled) && p.shuffle_elem_size == 0) {
        fail_tensor(path, name, " has zero shuffle element size");
    }
}

// The digest of the stored bytes, taken block by block as they are read so
// that each block is digested while it is still in cache. Kinds other than
// CRC-32 and SHA-256 digest nothing; check_checksum_field settles them.
class stored_digest {
public:
    explicit stored_digest(uint32_t kind) : kind_(kind) {
        if (kind == checksum_sha256) sha256_.emplace(sha256_bytes_words());
    }

    bool wanted() const { return kind_ == checksum_crc32 || kind_ == checksum_sha256; }

    void update(const uint8_t *data, size_t length) {
        if (kind_ == checksum_crc32) crc_ = crc32_extend(crc_, data, length);
        if (sha256_) sha256_->update(data, length);
    }

    bool matches(const checksum_field &field) {
        if (kind_ == checksum_crc32) return crc_ == load_u32_le(field.data());
        if (sha256_) {
            sha256_digest digest = sha256_->finish();
            return std::equal(digest.begin(), digest.end(), field.begin());
        }
        return true;
    }

private:
    uint32_t kind_;
    uint32_t crc_ = 0;
    std::optional<sha256_stream> sha256_;
};

// Reads the stored bytes to `into` and verifies the checksum over them.
void read_verified_into(int32_t fd, const std::string &path, const std::string &name,
                        const stored_payload &p, const std::string &label, uint8_t *into) {
    stored_digest digest(p.checksum_type);
    block_consumer feed;
    if (digest.wanted()) feed = [&](const uint8_t *data, size_t n) { digest.update(data, n); };
    read_range_into(fd, p.file_offset, p.stored_nbytes, path, into, feed);
    check_checksum_field(p.checksum_type, p.checksum, path, label);
    if (!digest.matches(p.checksum)) {
        throw std::runtime_error(path + ": tensor " + name + " " + label + " checksum mismatch");
    }
}

host_buffer read_verified(int32_t fd, const std::string &path, const std::string &name,
                          const stored_payload &p, const std::string &label) {
    host_buffer stored = buffer_for_range(fd, p.file_offset, p.stored_nbytes, path);
    read_verified_into(fd, path, name, p, label, stored.data());
    return stored;
}

uint64_t zstd_output_bound(uint64_t stored_nbytes) {
    uint64_t blocks = stored_nbytes / zstd_block_header_size + 1;
    if (blocks > UINT64_MAX / zstd_block_max_output) return UINT64_MAX;
    return blocks * zstd_block_max_output;
}

// The decoded buffer is never larger than the stored bytes could fill: a
// logical size claimed beyond that reserves no memory, and the frames then
// fail as they would have anyway (a library error or a length mismatch).
uint64_t zstd_capacity(uint64_t stored_nbytes, uint64_t logical_nbytes) {
    return std::min(logical_nbytes, zstd_output_bound(stored_nbytes));
}

[[noreturn]] void fail_length_mismatch() {
    throw std::runtime_error(std::string(zstd_failure) + "decoded length mismatch");
}

host_buffer zstd_decompress(const host_buffer &stored, uint64_t logical_nbytes) {
    // The decode fills every byte, so the buffer is backed up front, as
    // zero-filling it would; lazily faulted pages cost the decompression more.
    host_buffer decoded(zstd_capacity(stored.size(), logical_nbytes),
                        host_buffer::backing::populated);
    size_t got = ZSTD_decompress(decoded.data(), static_cast<size_t>(decoded.size()),
                                 stored.data(), static_cast<size_t>(stored.size()));
    if (ZSTD_isError(got)) {
        throw std::runtime_error(std::string(zstd_failure) + ZSTD_getErrorName(got));
    }
    if (got != logical_nbytes) fail_length_mismatch();
    return decoded;
}

#if ZSTD_VERSION_NUMBER >= 10504
// A large ZSTD payload decodes in place: its stored bytes are read into the
// end of one buffer and decompressed towards its start. One block of fresh
// memory then serves for both, where the ordinary path takes a stored buffer
// and a decoded one. Fresh memory is dear: the kernel clears every page, and
// a virtual machine may first have to get it back from its host. Since
// version 1.5.4 the library never lets its output overrun input it has not
// read yet; a frame that needs more room than was reserved fails there
// instead.
//
// Returns nothing when the payload is not suited or the frame did not decode
// in place (more room needed, or a library error); the ordinary path then
// reads and decodes it again, so every outcome, message included, is the
// ordinary one. Failures of the read and of the checksum are final here.
// REQUIRES: check_description passed.
std::optional<host_buffer> decode_in_place(int32_t fd, const std::string &path,
                                           const std::string &name, const stored_payload &p,
                                           const std::string &label) {
    // Byte-shuffled payloads are left out: the spare room would outlive the
    // decode and raise the un-shuffle's peak.
    if (p.flags != flag_compressed || p.codec != codec_zstd) return std::nullopt;
    const uint64_t capacity = zstd_capacity(p.stored_nbytes, p.logical_nbytes);
    if (capacity < in_place_threshold) return std::nullopt;
    const uint64_t room = zstd_frame_header_max + zstd_frame_checksum_size +
                          zstd_block_header_size * (capacity / in_place_bytes_per_block + 1) +
                          zstd_block_max_output;
    // Room beyond the stored bytes would break the stored + logical bound.
    if (room > p.stored_nbytes) return std::nullopt;
    if (!check_range_exists(fd, p.file_offset, p.stored_nbytes, path)) return std::nullopt;

    host_buffer buffer(std::max(capacity + room, p.stored_nbytes),
                       host_buffer::backing::populated);
    uint8_t *stored = buffer.data() + (buffer.size() - p.stored_nbytes);
    read_verified_into(fd, path, name, p, label, stored);
    const size_t stored_size = static_cast<size_t>(p.stored_nbytes);
    size_t needed = ZSTD_decompressionMargin(stored, stored_size);
    if (ZSTD_isError(needed) || capacity + needed > buffer.size()) return std::nullopt;
    size_t got = ZSTD_decompress(buffer.data(), static_cast<size_t>(capacity), stored,
                                 stored_size);
    if (ZSTD_isError(got)) return std::nullopt;
    // A frame that decoded in place decodes to the same bytes anywhere.
    if (got != p.logical_nbytes) fail_length_mismatch();
    buffer.shrink_to(got);
    return buffer;
}
#else
std::optional<host_buffer> decode_in_place(int32_t, const std::string &, const std::string &,
                                           const stored_payload &, const std::string &) {
    return std::nullopt;
}
#endif

host_buffer decompress(const std::string &path, const std::string &name, const stored_payload &p,
                       host_buffer stored) {
    host_buffer result;
    if (p.codec == codec_zstd) {
        result = zstd_decompress(stored, p.logical_nbytes);
    } else if (p.codec == codec_none) {
        result = std::move(stored);
    } else {
        throw std::runtime_error(
            "ZARK payload uses unknown compression codec; only ZSTD is supported");
    }
    if (result.size() != p.logical_nbytes) {
        fail_tensor(path, name, " decoded size differs from logical size");
    }
    return result;
}

host_buffer unshuffle(host_buffer shuffled, uint32_t width) {
    const uint64_t n = shuffled.size();
    if (n % width != 0) {
        throw std::runtime_error(
            "ZARK byte-shuffled payload length is not divisible by element size");
    }
    if (width == 1 || n == 0) return shuffled;
    host_buffer out(n, host_buffer::backing::populated);
    unshuffle_bytes(shuffled.data(), out.data(), n / width, width);
    return out;
}

void copy_to_device(uint64_t destination, const host_buffer &buffer) {
    const ext_funcs &gpu = gpu_funcs;
    if (gpu.cudaMemcpy == nullptr || gpu.cudaDeviceSynchronize == nullptr) {
        throw std::runtime_error("ZARK decode destination is GPU but GPU runtime is not loaded");
    }
    void *target = reinterpret_cast<void *>(static_cast<uintptr_t>(destination));
    if (gpu.cudaMemcpy(target, buffer.data(), static_cast<size_t>(buffer.size()),
                       memcpy_host_to_device) != 0) {
        throw std::runtime_error("ZARK decode cudaMemcpy HostToDevice failed");
    }
    if (gpu.cudaDeviceSynchronize() != 0) {
        throw std::runtime_error("ZARK decode cudaDeviceSynchronize failed");
    }
}

}  // namespace

host_buffer decode_stored_payload(int32_t fd, const std::string &path, const std::string &name,
                                  const stored_payload &payload, const std::string &label) {
    check_description(path, name, payload);
    if (std::optional<host_buffer> decoded = decode_in_place(fd, path, name, payload, label)) {
        return std::move(*decoded);
    }
    // Corrupt bytes are refused before any decompression work is spent.
    host_buffer buffer = read_verified(fd, path, name, payload, label);
    if (payload.flags & flag_compressed) {
        buffer = decompress(path, name, payload, std::move(buffer));
    } else if (payload.stored_nbytes != payload.logical_nbytes) {
        fail_tensor(path, name, " stored size differs from logical size");
    }
    if (payload.flags & flag_byte_shuffled) {
        buffer = unshuffle(std::move(buffer), payload.shuffle_elem_size);
    }
    return buffer;
}

void copy_to_destination(uint64_t destination, bool destination_is_device,
                         const host_buffer &buffer) {
    if (buffer.empty()) return;
    if (destination == 0) throw std::runtime_error("ZARK decode destination pointer is null");
    if (destination_is_device) {
        copy_to_device(destination, buffer);
    } else {
        std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(destination)), buffer.data(),
                    static_cast<size_t>(buffer.size()));
    }
}

}  // namespace zarkload
