// The tensor encoder: one tensor at a time, read whole, compressed whole.
#include "writer/tensor_encoder.h"

#include <zstd.h>

#include <memory>
#include <new>
#include <vector>

#include "base/error.h"
#include "format/binary.h"
#include "payload/host_buffer.h"
#include "writer/source_files.h"
#include "writer/tensor_record.h"

namespace zarkload {
namespace {

// Callers may ask for ZSTD with the all-ones codec value as well as with 1.
constexpr uint32_t codec_zstd_all_ones = 0xFFFFFFFFu;
// What write failures call the output.
constexpr const char *encoded_payload_kind = "encoded ZARK payload file";

struct free_cctx {
    void operator()(ZSTD_CCtx *ctx) const { ZSTD_freeCCtx(ctx); }
};
using compression_context = std::unique_ptr<ZSTD_CCtx, free_cctx>;

struct encode_settings {
    bool compress;
    int32_t level;
    double min_ratio;
};

// Compresses `raw` into one frame; returns an empty buffer when the frame
// does not pay: not smaller than the input, or its ratio above min_ratio.
host_buffer compress_if_it_pays(ZSTD_CCtx *ctx, const host_buffer &raw,
                                const encode_settings &settings) {
    const uint64_t n = raw.size();
    host_buffer frame(ZSTD_compressBound(static_cast<size_t>(n)));
    size_t c = ZSTD_compressCCtx(ctx, frame.data(), static_cast<size_t>(frame.size()), raw.data(),
                                 static_cast<size_t>(n), settings.level);
    if (ZSTD_isError(c)) {
        throw error(error_kind::io,
                    std::string("ZARK ZSTD payload compression failed: ") + ZSTD_getErrorName(c));
    }
    bool pays = c < n && static_cast<double>(c) / static_cast<double>(n) <= settings.min_ratio;
    if (!pays) return host_buffer();
    frame.shrink_to(c);
    return frame;
}

void encode_one(tensor_record &r, int out, const std::string &path, source_files &sources,
                ZSTD_CCtx *ctx, const encode_settings &settings, uint64_t offset) {
    int in = sources.get(r.src_filename);
    host_buffer payload = read_file_range(in, r.src_offset, r.logical_nbytes, r.src_filename);
    r.tensor_flags = 0;
    r.compression_codec = codec_none;
    if (settings.compress && !payload.empty()) {
        host_buffer frame = compress_if_it_pays(ctx, payload, settings);
        if (!frame.empty()) {
            payload = std::move(frame);
            r.tensor_flags = flag_compressed;
            r.compression_codec = codec_zstd;
        }
    }
    r.stored_nbytes = payload.size();
    r.payload_offset = offset;
    r.src_offset = offset;
    r.src_filename = path;
    write_all(out, payload.data(), payload.size(), path, encoded_payload_kind);
}

void encode_all(const std::string &path, std::vector<tensor_record> &records,
                const encode_settings &settings) {
    // Every source is opened first, so that one that is also the output is
    // refused before the output is touched.
    source_files sources;
    for (const tensor_record &r : records) sources.get(r.src_filename);
    unique_fd out = create_output_file(path, ": failed to open encoded ZARK payload file", sources);
    compression_context ctx;
    if (settings.compress) {
        ctx.reset(ZSTD_createCCtx());
        if (!ctx) throw std::bad_alloc();
    }
    uint64_t total = 0;
    for (tensor_record &r : records) {
        encode_one(r, out.get(), path, sources, ctx.get(), settings, total);
        total += r.stored_nbytes;
    }
    close_output_file(out, path, encoded_payload_kind);
}

}  // namespace

void check_encode_options(uint32_t codec, double min_ratio) {
    if (codec != codec_none && codec != codec_zstd && codec != codec_zstd_all_ones) {
        throw error(error_kind::unsupported, "ZARK compression codec is unknown");
    }
    // Written so that NaN fails too.
    if (!(min_ratio > 0.0 && min_ratio <= 1.0)) {
        throw error(error_kind::invalid_argument, "ZARK compression min_ratio must be in (0, 1]");
    }
}

void encode_file_tensors(const std::string &path, std::vector<tensor_record> &records,
                         uint32_t codec, int32_t level, double min_ratio) {
    check_encode_options(codec, min_ratio);
    encode_all(path, records, {codec != codec_none, level, min_ratio});
}

}  // namespace zarkload
