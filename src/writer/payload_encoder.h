// Encoding one stored payload (a whole tensor or one chunk of it) from bytes
// in memory: optionally byte-shuffled, then compressed into one standard ZSTD
// frame that carries its own content checksum, kept only when it pays; then
// the stored bytes digested for the checksum field.
//
// Nothing here touches Python objects; encoders run on worker threads with
// the interpreter lock released, one encoder per thread.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "format/vocabulary.h"
#include "payload/host_buffer.h"
#include "payload/sha256_stream.h"

namespace zarkload {

// How one tensor's payloads are to be stored.
struct encode_options {
    bool compress = false;
    int32_t level = 3;
    // Compressed bytes replace the raw ones only when they are fewer and at
    // most this fraction of them; in (0, 1].
    double min_ratio = 0.9;
    // Element size to byte-shuffle with before compressing; 0 or 1: none.
    uint32_t shuffle_elem_size = 0;
    // Whether each ZSTD frame carries the checksum of its decoded content.
    bool frame_checksum = true;
    uint32_t checksum_type = checksum_none;
    // A payload that stays raw without a checksum of its own gets a CRC-32,
    // so that every stored byte is covered by some check: the frame checksum
    // covers the compressed ones. Used for the chunks of compressed tensors.
    bool guard_raw = false;
};

// The stored form of one payload: either the caller's own bytes (kept raw) or
// a frame owned here.
struct encoded_payload {
    const uint8_t *bytes = nullptr;
    uint64_t size = 0;
    host_buffer owned;  // the frame, when compressed
    uint32_t flags = 0;
    uint32_t codec = codec_none;
    uint32_t checksum_type = checksum_none;
    checksum_field checksum{};
};

// One worker's compression state, reused from payload to payload.
class payload_encoder {
public:
    payload_encoder();

    // Encodes the `n` bytes at `data`, which must stay valid and unchanged
    // until the result has been written. Throws on a library failure.
    encoded_payload encode(const uint8_t *data, uint64_t n, const encode_options &options);

private:
    struct free_cctx {
        void operator()(ZSTD_CCtx *ctx) const { ZSTD_freeCCtx(ctx); }
    };

    host_buffer compress(const uint8_t *data, uint64_t n, const encode_options &options);

    std::unique_ptr<ZSTD_CCtx, free_cctx> ctx_;
    host_buffer shuffled_;  // scratch, grown to the largest shuffled payload
};

// Fills `field` with the `checksum_type` digest of `size` bytes at `bytes`.
void fill_checksum(uint32_t checksum_type, const uint8_t *bytes, uint64_t size,
                   checksum_field &field);

// The `checksum_type` digest of a payload fed in pieces, as it is copied.
class running_checksum {
public:
    explicit running_checksum(uint32_t type);
    void update(const uint8_t *data, uint64_t n);
    void finish(checksum_field &field);

private:
    uint32_t type_;
    uint32_t crc_ = 0;
    std::optional<sha256_stream> sha_;
};

}  // namespace zarkload
