// Assembling a ZARK container from tensor records and metadata. The writer
// produces no payload bytes of its own: every payload is copied unchanged
// from the source file its record names.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// Writes header, `metadata`, one directory entry per dict of `tensors`, zero
// padding to a multiple of `alignment`, then the payloads back to back in
// list order. Records are read and checked with the interpreter lock held,
// before `path` is opened, so a bad record leaves an existing file untouched;
// the lock is released for the whole file phase.
void write_file(const std::string &path, const py::list &tensors, const py::dict &metadata,
                uint64_t alignment);

}  // namespace zarkload
