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

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// Writes the container `path` (created or truncated, mode 0644 before the
// umask) and returns {"header_length": int, "tensors": [dict per tensor]}
// describing what was stored.
//
// `tensors`: dicts with "name", "logical_dtype", "shape" and the tensor's
// logical bytes as exactly one of "data" (an object exposing a C-contiguous
// buffer of exactly that many bytes) and "source" (a pair (fd, offset): the
// bytes at `offset` of the open descriptor `fd`, which the caller keeps open
// for the call and which must be readable with pread; "source_name", when
// given, names the file in errors instead of "descriptor N"); and optionally
// "codec" (0 raw, 1 ZSTD where it pays), "level",
// "min_ratio", "shuffle" (element size to byte-shuffle with), "chunk_size"
// (bytes per chunk; 0 stores one payload), "checksum_type" (0, 1 CRC-32,
// 2 SHA-256) and "frame_checksum" (bool, default true).
// `segments`: dicts with "segment_id", "first_tensor_id", "tensor_count" and
// optionally the application fields of a segment record; the writer fills in
// the byte range of the segment's tensors. `moe`: dicts with "tensor_id",
// "layer_id", "expert_id" and optionally "expert_role", "segment_id",
// "prefetch_group", "cache_policy".
//
// Every argument is read and checked, with the interpreter lock held, against
// the rules the container parser applies, before `path` is opened: this
// includes that each source descriptor is open for reading and, for a regular
// file, holds the whole range, and that no source is the output file itself.
// The reading, encoding and writing run on `threads` workers (at least 1)
// without it. A source that ends early or fails to read (it may have changed
// since the check) raises RuntimeError naming the tensor and the source.
// With `sync` the file's data reach the disk before the call returns. A
// failure after the open leaves `path` partly written; the caller removes it.
//
// `progress`, when not None, is called (with the lock taken) after each
// payload unit is written, and after each piece of a whole tensor copied from
// a file, as progress(start, end): the bytes of `path` from
// `start` (where the payload area begins) to `end` are then final, while
// those before `start` (the header block) are written only at the end. It
// may block, which holds the writing back, or raise, which fails the call
// with its exception.
py::dict write_container(const std::string &path, const py::list &tensors,
                         const py::dict &metadata, uint64_t alignment, const py::list &segments,
                         const py::list &moe, uint32_t threads, bool sync,
                         const py::object &progress);

}  // namespace zarkload
