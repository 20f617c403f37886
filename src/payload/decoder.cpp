// Reading, verifying, decompressing and un-shuffling one stored payload, and
// delivering the result.
#include "payload/decoder.h"

// ZSTD_decompressionMargin belongs to the library's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <vector>

#include "base/device_copy.h"
#include "base/error.h"
#include "base/sha256_stream.h"
#include "format/binary.h"
#include "payload/byte_shuffle.h"
#include "payload/digest.h"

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
// A skippable frame: magic, u32 size of what follows.
constexpr uint64_t zstd_skippable_header_size = 8;
constexpr uint64_t in_place_bytes_per_block = 4u << 10;

[[noreturn]] void fail_tensor(const std::string &path, const std::string &name,
                              const char *what) {
    throw error(error_kind::corrupt, path + ": tensor " + name + what);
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

void check_digest(stored_digest &digest, const std::string &path, const std::string &name,
                  const stored_payload &p, const std::string &label) {
    check_checksum_field(p.checksum_type, p.checksum, path, label);
    if (!digest.matches(p.checksum)) {
        throw error(error_kind::corrupt,
                    path + ": tensor " + name + " " + label + " checksum mismatch");
    }
}

}  // namespace

void read_verified_into(int32_t fd, const std::string &path, const std::string &name,
                        const stored_payload &p, const std::string &label, uint8_t *into) {
    stored_digest digest(p.checksum_type);
    block_consumer feed;
    if (digest.wanted()) feed = [&](const uint8_t *data, size_t n) { digest.update(data, n); };
    read_range_into(fd, p.file_offset, p.stored_nbytes, path, into, feed);
    check_digest(digest, path, name, p, label);
}

namespace {

}  // namespace

// The same check over stored bytes already in memory, digested block by
// block as a read would hand them over.
void verify_stored_bytes(const uint8_t *stored, const std::string &path, const std::string &name,
                         const stored_payload &p, const std::string &label) {
    stored_digest digest(p.checksum_type);
    if (digest.wanted()) {
        for (uint64_t done = 0; done < p.stored_nbytes;) {
            uint64_t n = std::min(p.stored_nbytes - done, digest_block_size);
            digest.update(stored + done, static_cast<size_t>(n));
            done += n;
        }
    }
    check_digest(digest, path, name, p, label);
}

namespace {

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

// An upper bound on the decoded size from the sizes alone, before the stored
// bytes have been read.
uint64_t zstd_capacity(uint64_t stored_nbytes, uint64_t logical_nbytes) {
    return std::min(logical_nbytes, zstd_output_bound(stored_nbytes));
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The stored bytes of a payload as the frame walk below sees them: already
// in memory, or still in the file, read through a one-page window. Headers of
// small blocks then share a read; those of large blocks (128 KiB apart in a
// typical frame) cost one small read each, so the walk reads a small part of
// what the decode itself will read.
class stored_view {
public:
    stored_view(const uint8_t *data, uint64_t size) : data_(data), size_(size) {}
    stored_view(int fd, uint64_t offset, uint64_t size, const std::string &path)
        : size_(size), fd_(fd), offset_(offset), path_(&path) {}

    uint64_t size() const { return size_; }

    // The up to `n` bytes at `at` (fewer only at the end), valid until the
    // next call. REQUIRES: n <= window_size and at <= size().
    const uint8_t *bytes_at(uint64_t at, size_t n, size_t &got) {
        got = static_cast<size_t>(std::min<uint64_t>(n, size_ - at));
        if (data_ != nullptr) return data_ + at;
        if (at < window_at_ || at + got > window_at_ + window_.size()) {
            window_at_ = at;
            window_.resize(static_cast<size_t>(std::min<uint64_t>(window_size, size_ - at)));
            read_exact_at(fd_, offset_ + at, window_.data(), window_.size(), *path_);
        }
        return window_.data() + (at - window_at_);
    }

private:
    static constexpr size_t window_size = 4u << 10;
    const uint8_t *data_ = nullptr;
    uint64_t size_;
    int fd_ = -1;
    uint64_t offset_ = 0;
    const std::string *path_ = nullptr;
    std::vector<uint8_t> window_;
    uint64_t window_at_ = 0;
};

// What a run of ZSTD frames can decode to, from their own structure: per frame
// the number of blocks it really holds times its largest block, and no more
// than its header's content size when it gives one. Neither a size claimed
// by the caller nor one claimed by a header alone is trusted with memory.
// The walk stops at the first fault in the structure; the library, decoding,
// stops there too, having written at most the blocks before it, so one more
// block covers whatever it does before it reports the fault.
uint64_t zstd_frames_bound(stored_view &view) {
    uint64_t total = 0;
    uint64_t at = 0;
    while (at < view.size()) {
        size_t got = 0;
        const uint8_t *head = view.bytes_at(at, ZSTD_FRAMEHEADERSIZE_MAX, got);
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, head, got) != 0) {
            return saturating_sum(total, zstd_block_max_output);
        }
        if (header.frameType == ZSTD_skippableFrame) {
            // Its own size field follows the magic; it decodes to nothing.
            const uint64_t skip = zstd_skippable_header_size + load_u32_le(head + 4);
            if (view.size() - at < skip) return saturating_sum(total, zstd_block_max_output);
            at += skip;
            continue;
        }
        const uint64_t block_max = header.blockSizeMax;
        at += header.headerSize;
        uint64_t blocks = 0;
        for (bool last = false; !last; ++blocks) {
            const uint8_t *b = view.bytes_at(at, zstd_block_header_size, got);
            if (got < zstd_block_header_size) {
                return saturating_sum(total, saturating_product(blocks + 1, block_max));
            }
            const uint32_t block = b[0] | (b[1] << 8) | (uint32_t{b[2]} << 16);
            last = block & 1;
            const uint32_t type = (block >> 1) & 3;  // raw, RLE, compressed, reserved
            const uint64_t stored = type == 1 ? 1 : block >> 3;
            at += zstd_block_header_size;
            if (type == 3 || view.size() - at < stored) {
                return saturating_sum(total, saturating_product(blocks + 1, block_max));
            }
            at += stored;
        }
        if (header.checksumFlag) {
            if (view.size() - at < zstd_frame_checksum_size) {
                return saturating_sum(total, saturating_product(blocks, block_max));
            }
            at += zstd_frame_checksum_size;
        }
        uint64_t frame = saturating_product(blocks, block_max);
        if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
            frame = std::min<uint64_t>(frame, header.frameContentSize);
        }
        total = saturating_sum(total, frame);
    }
    return total;
}

// The decoded buffer holds what the frames can decode to, and never more
// than the tensor's logical size: a larger frame fails with the library's
// error, a smaller one with the length mismatch, as they would anyway.
uint64_t zstd_decode_capacity(stored_view stored, uint64_t logical_nbytes) {
    return std::min(logical_nbytes, zstd_frames_bound(stored));
}

// The failures below keep the words zarkload.cpp has always given them,
// which name neither file nor tensor; callers that know them add both.
[[noreturn]] void fail_length_mismatch() {
    throw error(error_kind::corrupt, std::string(zstd_failure) + "decoded length mismatch");
}

[[noreturn]] void fail_zstd(size_t code) {
    throw error(error_kind::corrupt, std::string(zstd_failure) + ZSTD_getErrorName(code));
}

[[noreturn]] void fail_unknown_codec() {
    throw error(error_kind::unsupported,
                "ZARK payload uses unknown compression codec; only ZSTD is supported");
}

[[noreturn]] void fail_not_divisible() {
    throw error(error_kind::corrupt,
                "ZARK byte-shuffled payload length is not divisible by element size");
}

host_buffer zstd_decompress(const uint8_t *stored, uint64_t stored_nbytes,
                            uint64_t logical_nbytes) {
    // The decode fills every byte, so the buffer is backed up front, as
    // zero-filling it would; lazily faulted pages cost the decompression more.
    host_buffer decoded(zstd_decode_capacity({stored, stored_nbytes}, logical_nbytes),
                        host_buffer::backing::populated);
    size_t got = ZSTD_decompress(decoded.data(), static_cast<size_t>(decoded.size()), stored,
                                 static_cast<size_t>(stored_nbytes));
    if (ZSTD_isError(got)) fail_zstd(got);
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

    // The frame must show that it can fill the tensor before that much
    // memory is committed; one that cannot takes the ordinary path, which
    // reports it with memory to match what the frame holds.
    if (zstd_decode_capacity({fd, p.file_offset, p.stored_nbytes, path}, p.logical_nbytes) !=
        p.logical_nbytes) {
        return std::nullopt;
    }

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

// Decompresses `stored_nbytes` bytes at `stored`; `owner`, when given, is the
// buffer holding them, handed on as the result where no codec applies.
host_buffer decompress(const std::string &path, const std::string &name, const stored_payload &p,
                       const uint8_t *stored, host_buffer *owner) {
    host_buffer result;
    if (p.codec == codec_zstd) {
        result = zstd_decompress(stored, p.stored_nbytes, p.logical_nbytes);
    } else if (p.codec == codec_none) {
        if (owner != nullptr) {
            result = std::move(*owner);
        } else {
            result = host_buffer(p.stored_nbytes, host_buffer::backing::populated);
            if (p.stored_nbytes != 0) std::memcpy(result.data(), stored, p.stored_nbytes);
        }
    } else {
        fail_unknown_codec();
    }
    if (result.size() != p.logical_nbytes) {
        fail_tensor(path, name, " decoded size differs from logical size");
    }
    return result;
}

host_buffer unshuffle(host_buffer shuffled, uint32_t width) {
    const uint64_t n = shuffled.size();
    if (n % width != 0) fail_not_divisible();
    if (width == 1 || n == 0) return shuffled;
    host_buffer out(n, host_buffer::backing::populated);
    unshuffle_bytes(shuffled.data(), out.data(), n / width, width);
    return out;
}

// Decompresses and un-shuffles verified stored bytes (held by `owner` when
// given, which may then be handed on as the result).
host_buffer decode_verified(const std::string &path, const std::string &name,
                            const stored_payload &p, const uint8_t *stored, host_buffer *owner) {
    host_buffer buffer;
    if (p.flags & flag_compressed) {
        buffer = decompress(path, name, p, stored, owner);
        // The stored bytes are spent: free them before the un-shuffle takes
        // its own buffer.
        if (owner != nullptr) *owner = host_buffer();
    } else if (p.stored_nbytes != p.logical_nbytes) {
        fail_tensor(path, name, " stored size differs from logical size");
    } else if (owner != nullptr) {
        buffer = std::move(*owner);
    } else {
        buffer = host_buffer(p.stored_nbytes, host_buffer::backing::populated);
        if (p.stored_nbytes != 0) std::memcpy(buffer.data(), stored, p.stored_nbytes);
    }
    if (p.flags & flag_byte_shuffled) {
        buffer = unshuffle(std::move(buffer), p.shuffle_elem_size);
    }
    return buffer;
}

void copy_to_device(uint64_t destination, const uint8_t *data, uint64_t size) {
    void *target = reinterpret_cast<void *>(static_cast<uintptr_t>(destination));
    switch (copy_host_to_device_and_wait(target, data, static_cast<size_t>(size))) {
    case device_copy_status::done:
        return;
    case device_copy_status::runtime_not_loaded:
        // Nothing the caller passed is wrong: this process has no GPU
        // runtime to copy with, as a build may lack a codec.
        throw error(error_kind::unsupported,
                    "ZARK decode destination is GPU but GPU runtime is not loaded");
    case device_copy_status::copy_failed:
        throw error(error_kind::io, "ZARK decode cudaMemcpy HostToDevice failed");
    case device_copy_status::synchronize_failed:
        throw error(error_kind::io, "ZARK decode cudaDeviceSynchronize failed");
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
    host_buffer stored = read_verified(fd, path, name, payload, label);
    return decode_verified(path, name, payload, stored.data(), &stored);
}

host_buffer decode_stored_bytes(const uint8_t *stored, const std::string &path,
                                const std::string &name, const stored_payload &payload,
                                const std::string &label) {
    check_description(path, name, payload);
    verify_stored_bytes(stored, path, name, payload, label);
    return decode_verified(path, name, payload, stored, nullptr);
}

namespace {

// Scratch memory a thread keeps between payloads, so that a tensor of many
// chunks takes fresh memory (and its page faults) once per thread instead of
// once per chunk, and one ZSTD context instead of one per frame.
struct decode_scratch {
    struct free_context {
        void operator()(ZSTD_DCtx *c) const { ZSTD_freeDCtx(c); }
    };
    // Scratch larger than this is let go after each payload rather than kept
    // for the thread's lifetime; default chunks (1 MiB) stay well below it.
    static constexpr uint64_t keep_limit = 16ull << 20;

    std::unique_ptr<ZSTD_DCtx, free_context> context;
    host_buffer stored;
    host_buffer planes;
    host_buffer staging;  // logical bytes on their way to a device

    ZSTD_DCtx *zstd() {
        if (!context) {
            context.reset(ZSTD_createDCtx());
            if (!context) throw std::bad_alloc();
        }
        return context.get();
    }

    // `buffer` holding at least `size` bytes; grown only, never shrunk below
    // keep_limit. REQUIRES: `size` bytes are known to arrive.
    static uint8_t *at_least(host_buffer &buffer, uint64_t size) {
        if (buffer.size() < size) {
            buffer = host_buffer();  // the old block goes before the new one comes
            buffer = host_buffer(size, host_buffer::backing::populated);
        }
        return buffer.data();
    }

    void trim() {
        if (stored.size() > keep_limit) stored = host_buffer();
        if (planes.size() > keep_limit) planes = host_buffer();
        if (staging.size() > keep_limit) staging = host_buffer();
    }
};

decode_scratch &thread_scratch() {
    thread_local decode_scratch scratch;
    return scratch;
}

// Decompresses and un-shuffles verified stored bytes into `destination`
// (logical_nbytes bytes), with the checks and messages of decode_verified.
void decode_verified_into(const std::string &path, const std::string &name,
                          const stored_payload &p, const uint8_t *stored, uint8_t *destination,
                          decode_scratch &scratch) {
    const bool shuffled = (p.flags & flag_byte_shuffled) && p.shuffle_elem_size > 1;
    const uint8_t *planes = stored;
    if (p.flags & flag_compressed) {
        if (p.codec != codec_zstd) fail_unknown_codec();
        const uint64_t capacity = zstd_decode_capacity({stored, p.stored_nbytes}, p.logical_nbytes);
        uint8_t *out = shuffled ? decode_scratch::at_least(scratch.planes, capacity) : destination;
        size_t got = ZSTD_decompressDCtx(scratch.zstd(), out, static_cast<size_t>(capacity),
                                         stored, static_cast<size_t>(p.stored_nbytes));
        if (ZSTD_isError(got)) fail_zstd(got);
        if (got != p.logical_nbytes) fail_length_mismatch();
        if (!shuffled) return;
        planes = out;
    } else if (p.stored_nbytes != p.logical_nbytes) {
        fail_tensor(path, name, " stored size differs from logical size");
    }
    const uint64_t n = p.logical_nbytes;
    if ((p.flags & flag_byte_shuffled) && n % p.shuffle_elem_size != 0) fail_not_divisible();
    if (shuffled && n != 0) {
        unshuffle_bytes(planes, destination, n / p.shuffle_elem_size, p.shuffle_elem_size);
    } else if (planes != destination && n != 0) {
        std::memcpy(destination, planes, static_cast<size_t>(n));
    }
}

}  // namespace

void decode_stored_payload_into(int32_t fd, const std::string &path, const std::string &name,
                                const stored_payload &p, const std::string &label,
                                uint8_t *destination) {
    check_description(path, name, p);
    decode_scratch &scratch = thread_scratch();
    if (p.flags == 0 && p.stored_nbytes == p.logical_nbytes) {
        // Raw bytes are read where they belong, their checksum taken as they arrive.
        read_verified_into(fd, path, name, p, label, destination);
        return;
    }
    if (p.stored_nbytes != 0 && !check_range_exists(fd, p.file_offset, p.stored_nbytes, path)) {
        // Not a regular file: nothing proves the bytes exist, so the scratch
        // must not grow to the size claimed; the ordinary path sizes by what arrives.
        host_buffer logical = decode_stored_payload(fd, path, name, p, label);
        copy_to_destination(reinterpret_cast<uintptr_t>(destination), false, logical);
        return;
    }
    uint8_t *stored = decode_scratch::at_least(scratch.stored, p.stored_nbytes);
    read_verified_into(fd, path, name, p, label, stored);
    decode_verified_into(path, name, p, stored, destination, scratch);
    scratch.trim();
}

void decode_stored_bytes_into(const uint8_t *stored, const std::string &path,
                              const std::string &name, const stored_payload &p,
                              const std::string &label, uint8_t *destination) {
    check_description(path, name, p);
    verify_stored_bytes(stored, path, name, p, label);
    decode_scratch &scratch = thread_scratch();
    decode_verified_into(path, name, p, stored, destination, scratch);
    scratch.trim();
}

namespace {

// Decodes verified stored bytes into the thread's staging scratch and copies
// them to the device. The staging holds what the stored bytes can decode to
// (the frames' own bound), never more than that whatever the size claimed.
void stage_to_device(const std::string &path, const std::string &name, const stored_payload &p,
                     const uint8_t *stored, uint64_t destination, decode_scratch &scratch) {
    uint64_t room = p.stored_nbytes;
    if ((p.flags & flag_compressed) && p.codec == codec_zstd) {
        room = zstd_decode_capacity({stored, p.stored_nbytes}, p.logical_nbytes);
    }
    uint8_t *staging = decode_scratch::at_least(scratch.staging, room);
    // Writes logical_nbytes bytes only once they are known to fit in `room`.
    decode_verified_into(path, name, p, stored, staging, scratch);
    if (p.logical_nbytes != 0) copy_to_device(destination, staging, p.logical_nbytes);
}

}  // namespace

void decode_stored_payload_to_device(int32_t fd, const std::string &path, const std::string &name,
                                     const stored_payload &p, const std::string &label,
                                     uint64_t destination) {
    check_description(path, name, p);
    if (p.stored_nbytes != 0 && !check_range_exists(fd, p.file_offset, p.stored_nbytes, path)) {
        copy_to_destination(destination, true, decode_stored_payload(fd, path, name, p, label));
        return;
    }
    decode_scratch &scratch = thread_scratch();
    uint8_t *stored = decode_scratch::at_least(scratch.stored, p.stored_nbytes);
    read_verified_into(fd, path, name, p, label, stored);
    stage_to_device(path, name, p, stored, destination, scratch);
    scratch.trim();
}

void decode_stored_bytes_to_device(const uint8_t *stored, const std::string &path,
                                   const std::string &name, const stored_payload &p,
                                   const std::string &label, uint64_t destination) {
    check_description(path, name, p);
    verify_stored_bytes(stored, path, name, p, label);
    decode_scratch &scratch = thread_scratch();
    stage_to_device(path, name, p, stored, destination, scratch);
    scratch.trim();
}

void copy_to_destination(uint64_t destination, bool destination_is_device,
                         const host_buffer &buffer) {
    if (buffer.empty()) return;
    if (destination == 0) {
        throw error(error_kind::invalid_argument, "ZARK decode destination pointer is null");
    }
    if (destination_is_device) {
        copy_to_device(destination, buffer.data(), buffer.size());
    } else {
        std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(destination)), buffer.data(),
                    static_cast<size_t>(buffer.size()));
    }
}

}  // namespace zarkload
