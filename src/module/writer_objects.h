// The writers' Python arguments: record dicts read into tensor records and
// ZARKKV entries, in the order and with the errors callers have always seen,
// and the records the tensor encoder returns built as dicts again.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "format/metadata.h"

namespace zarkload {

namespace py = pybind11;

// Reads every record of `tensors` (name, logical_dtype, optional
// storage_format, shape, logical_nbytes, stored_nbytes, src_filename,
// src_offset), encodes them into `path` with the interpreter lock released,
// and returns one twelve-key dict per record.
py::list encode_file_tensors_from(const std::string &path, const py::list &tensors,
                                  uint32_t codec, int32_t level, double min_ratio);

// Writes a container of the records (dicts) of `tensors` and `metadata`.
// Records are read and checked before `path` is opened, so a bad record
// leaves an existing file untouched; the lock is released for the file phase.
void write_file_from(const std::string &path, const py::list &tensors, const py::dict &metadata,
                     uint64_t alignment);

// Writes a ZARKKV file of the items of `entries` (dicts with the entry fields
// and their "data" bytes) and `metadata`, whose values are read as `values`
// says. Missing checksums are computed (SHA-256 unless "checksum_type" says
// otherwise). Every conversion and check happens before the file is opened.
void write_kv_file_from(const std::string &path, const py::iterable &entries,
                        const py::dict &metadata, uint64_t alignment, metadata_values values);

// Writes the container `path` with the streaming writer and returns
// {"header_length": int, "tensors": [dict per tensor]} describing what was
// stored.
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
// Every argument is read and checked, with the interpreter lock held, before
// `path` is opened; the reading, encoding and writing run on `threads`
// workers without it. The buffers stay exported for the whole call.
// `progress`, when not None, is called (with the lock taken) as
// progress(start, end) whenever the bytes of `path` from `start` to `end`
// are final; an exception it raises fails the call.
py::dict write_container_from(const std::string &path, const py::list &tensors,
                              const py::dict &metadata, uint64_t alignment,
                              const py::list &segments, const py::list &moe, uint32_t threads,
                              bool sync, const py::object &progress);

}  // namespace zarkload
