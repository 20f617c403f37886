// Shuffle, compress, keep what pays, digest.
#include "writer/payload_encoder.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "format/binary.h"
#include "payload/byte_shuffle.h"
#include "payload/digest.h"

namespace zarkload {
namespace {

// Room for the block header (and the few bytes a flush may add) that ends a
// plane's last block early.
constexpr size_t flush_room = 16;

void check_zstd(size_t result, const char *what) {
    if (ZSTD_isError(result)) {
        throw error(error_kind::io, std::string("ZARK ZSTD payload compression failed: ") +
                                        what + ": " + ZSTD_getErrorName(result));
    }
}

const sha256_failure_words streamed_sha256_words{
    "OpenSSL SHA256 digest failed: ", "OpenSSL SHA256 digest failed: ",
    "OpenSSL SHA256 digest finalization failed: ", nullptr};

}  // namespace

running_checksum::running_checksum(uint32_t type) : type_(type) {
    if (type_ == checksum_sha256) sha_.emplace(streamed_sha256_words);
}

void running_checksum::update(const uint8_t *data, uint64_t n) {
    if (type_ == checksum_crc32) crc_ = crc32_extend(crc_, data, static_cast<size_t>(n));
    if (sha_) sha_->update(data, static_cast<size_t>(n));
}

void running_checksum::finish(checksum_field &field) {
    field.fill(0);
    if (type_ == checksum_crc32) store_u32_le(field.data(), crc_);
    if (sha_) {
        sha256_digest digest = sha_->finish();
        std::memcpy(field.data(), digest.data(), digest.size());
    }
}

void fill_checksum(uint32_t checksum_type, const uint8_t *bytes, uint64_t size,
                   checksum_field &field) {
    field.fill(0);
    if (checksum_type == checksum_crc32) {
        store_u32_le(field.data(), crc32_extend(0, bytes, static_cast<size_t>(size)));
    } else if (checksum_type == checksum_sha256) {
        sha256_digest digest = sha256_bytes(bytes, static_cast<size_t>(size));
        std::memcpy(field.data(), digest.data(), digest.size());
    }
}

payload_encoder::payload_encoder() : ctx_(ZSTD_createCCtx()) {
    if (!ctx_) throw std::bad_alloc();
}

// A shuffled payload is fed plane by plane, each plane but the last closed
// with a flush. A flush ends the current block, so no block mixes two planes:
// each block's literal statistics then belong to one kind of byte (all the
// exponent bytes, say), which is where shuffling gains. Fed whole, a payload
// smaller than a few blocks would put every plane in the same block, and
// gain nothing.
host_buffer payload_encoder::compress(const uint8_t *data, uint64_t n,
                                      const encode_options &options) {
    const uint8_t *input = data;
    const uint32_t width = options.shuffle_elem_size > 1 ? options.shuffle_elem_size : 1;
    if (width > 1) {
        if (shuffled_.size() < n) shuffled_ = host_buffer(n, host_buffer::backing::populated);
        shuffle_bytes(data, shuffled_.data(), n / width, width);
        input = shuffled_.data();
    }
    ZSTD_CCtx *ctx = ctx_.get();
    check_zstd(ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters), "reset");
    check_zstd(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, options.level), "level");
    check_zstd(ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, options.frame_checksum ? 1 : 0),
               "checksum flag");
    check_zstd(ZSTD_CCtx_setPledgedSrcSize(ctx, n), "size");
    // Each flush may end a block early: one more block header per plane.
    host_buffer frame(ZSTD_compressBound(static_cast<size_t>(n)) + flush_room * width);
    const uint64_t plane = n / width;
    if (width == 1 || plane % ZSTD_BLOCKSIZE_MAX == 0) {
        // Planes already end on block boundaries.
        size_t c = ZSTD_compress2(ctx, frame.data(), static_cast<size_t>(frame.size()), input,
                                  static_cast<size_t>(n));
        check_zstd(c, "compress");
        frame.shrink_to(c);
        return frame;
    }
    ZSTD_outBuffer out{frame.data(), static_cast<size_t>(frame.size()), 0};
    for (uint32_t i = 0; i < width; ++i) {
        const bool last = i + 1 == width;
        ZSTD_inBuffer in{input + i * plane, static_cast<size_t>(last ? n - i * plane : plane), 0};
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_flush;
        size_t left;
        do {
            left = ZSTD_compressStream2(ctx, &out, &in, mode);
            check_zstd(left, "compress");
            if (left != 0 && out.pos == out.size) {
                throw std::logic_error("ZARK ZSTD frame outgrew its bound");
            }
        } while (left != 0);
    }
    frame.shrink_to(out.pos);
    return frame;
}

encoded_payload payload_encoder::encode(const uint8_t *data, uint64_t n,
                                        const encode_options &options) {
    encoded_payload out;
    out.bytes = data;
    out.size = n;
    if (options.compress && n > 0) {
        host_buffer frame = compress(data, n, options);
        const uint64_t c = frame.size();
        const bool pays =
            c < n && static_cast<double>(c) / static_cast<double>(n) <= options.min_ratio;
        if (pays) {
            out.owned = std::move(frame);
            out.bytes = out.owned.data();
            out.size = c;
            out.flags = flag_compressed | (options.shuffle_elem_size > 1 ? flag_byte_shuffled : 0);
            out.codec = codec_zstd;
        }
    }
    out.checksum_type = options.checksum_type;
    if (out.checksum_type == checksum_none && out.codec == codec_none && options.guard_raw &&
        options.frame_checksum) {
        out.checksum_type = checksum_crc32;
    }
    fill_checksum(out.checksum_type, out.bytes, out.size, out.checksum);
    return out;
}

}  // namespace zarkload
