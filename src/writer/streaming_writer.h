// Writing a whole ZARK container from tensor bytes held in memory or in files
// the caller holds open, with every
// feature the format has: byte-shuffled and ZSTD-compressed payloads, tensors
// stored as independently decodable chunks, per-payload checksums, segment
// records and an MoE expert table, and metadata of every value type.
//
// The payloads are encoded by worker threads and streamed straight into the
// destination file in directory order; the header block, whose offsets and
// sizes are known only once the payloads are, is written last into room
// reserved for it at the start of the file. Nothing but the destination is
// written, so a save needs disk for the container alone.
//
// Memory: payloads waiting to be written hold at most about 256 MiB of
// logical bytes between them (the next one to write always goes, however
// large). A payload from a file is read by its worker into a buffer of its
// own size, held until the payload is written (or, when it compresses, only
// until its frame is made). A payload from memory that gets any checksum
// (its own, a raw chunk's guard, a frame's) is copied into such a buffer too,
// and checksummed and written from the copy, so that a caller changing the
// memory meanwhile cannot make the stored bytes disagree with their
// checksum; a copy seen to differ from the memory fails the call, naming the
// tensor. So chunked tensors need buffers of a chunk each,
// and a whole tensor stored raw (no compression asked) needs none: the
// writing thread copies it from its file or its memory in pieces (8 MiB in
// the kernel without a checksum, 1 MiB through one buffer with one; memory
// without a checksum is written as it is). A whole tensor to be
// compressed is one ZSTD frame and is held whole, with its frame, while it
// is encoded; chunk large tensors to bound that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/container.h"
#include "format/metadata.h"
#include "writer/file_source.h"
#include "writer/tensor_record.h"

namespace zarkload {

// How the caller asks a tensor to be stored.
struct storage_request {
    uint32_t codec = codec_none;  // codec_zstd: compressed where it pays
    int32_t level = 3;
    double min_ratio = 0.9;       // a frame is kept when at most this share of the raw size
    uint32_t shuffle = 0;         // element size to byte-shuffle with (compressed only)
    uint64_t chunk_size = 0;      // logical bytes per chunk; 0 stores one payload
    uint32_t checksum_type = checksum_none;
    bool frame_checksum = true;
};

// A tensor to write: the name, logical_dtype and shape of `record`, and its
// logical bytes either in memory (`data_size` bytes at `data`, which stay
// valid for the whole write) or, when `from_file`, the range of `source`
// starting at source.offset (fd, offset and label given; the size is the
// tensor's). The descriptor stays open for the whole write and must be
// readable with pread; the label names the file in errors.
struct tensor_input {
    tensor_record record;
    const uint8_t *data = nullptr;
    uint64_t data_size = 0;
    bool from_file = false;
    file_source source;
    storage_request storage;
};

// What was stored for one tensor.
struct written_tensor {
    tensor_record record;   // offsets relative to the payload area
    uint64_t payloads = 0;  // payload units: 1 or the chunk count (0 when empty)
    uint64_t compressed_payloads = 0;
    uint32_t checksum_type = checksum_none;  // asked for, also for chunked tensors
};

struct written_container {
    uint64_t header_length = 0;
    std::vector<written_tensor> tensors;
};

// Told (start, end) after each payload unit is written, and after each piece
// of a whole tensor copied from a file: the bytes of the file from `start`
// (where the payload area begins) to `end` are then final, while those before
// `start` (the header block) are written only at the end. It runs on the
// calling thread; it may block, which holds the writing back, or throw, which
// fails the write with its exception.
using write_progress = std::function<void(uint64_t start, uint64_t end)>;

// Writes the container `path` (created or truncated, mode 0644 before the
// umask). The parts are given in order: tensors, then segments, then MoE
// records, then the metadata; each is checked as it is given, against the
// rules the container parser applies, and refused in the parser's words
// (error_kind::invalid_argument, the text after `path`), before `path` is
// opened. A file source is checked when added: its descriptor must be open
// for reading and, for a regular file, hold the whole range; and no source
// may be the output file itself.
//
// The reading, encoding and writing run in write(), on `threads` workers
// (clamped to 1..64) and the calling thread. A source that ends early or
// fails to read (it may have changed since the check) throws naming the
// tensor and the source; a tensor in memory seen to change while it is
// copied throws "tensor NAME changed while it was being saved". With `sync`
// the file's data reach the disk before write() returns. A failure after the
// open leaves `path` partly written; the caller removes it.
class streaming_writer {
public:
    // Throws unless `alignment` is non-zero.
    streaming_writer(std::string path, uint64_t alignment, uint32_t threads, bool sync);
    ~streaming_writer();
    streaming_writer(const streaming_writer &) = delete;
    streaming_writer &operator=(const streaming_writer &) = delete;

    void add_tensor(tensor_input tensor);
    // Segment records of the application's fields: the writer fills in the
    // byte range of the segment's tensors.
    void add_segment(const segment_record &segment);
    // `n_experts` is the zark.moe.n_experts the metadata will hold, or null.
    void add_moe(const moe_record &entry, const uint64_t *n_experts);
    // The caller's entries, in order; the writer adds the keys that announce
    // the directories written (refused here) and general.alignment when it is
    // not the default (which, when given, must agree).
    void set_metadata(metadata_list entries);

    // Writes everything; once only. `progress` may be empty.
    written_container write(const write_progress &progress);

private:
    void close_tensors();

    struct plan;
    std::unique_ptr<plan> plan_;
};

}  // namespace zarkload
