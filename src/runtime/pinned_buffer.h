// Pinned host memory from the GPU runtime (or aligned host memory from the
// host substitutes), counted in the process-wide bounce-buffer metric while
// it is held.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/ext_funcs.h"

namespace zarkload {

// One pinned allocation, released by the same runtime that made it.
class pinned_buffer {
public:
    // Allocates `size` bytes through entry 12 of `funcs`; null when the runtime
    // refuses (after the caller's failure line, which it prints itself).
    static std::unique_ptr<pinned_buffer> allocate(ext_funcs *funcs, uint64_t size);
    ~pinned_buffer();
    pinned_buffer(const pinned_buffer &) = delete;
    pinned_buffer &operator=(const pinned_buffer &) = delete;

    char *data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    using free_entry = int (*)(void *);
    pinned_buffer(char *data, uint64_t size, free_entry release)
        : data_(data), size_(size), release_(release) {}

    char *data_;
    uint64_t size_;
    // Kept from the allocation, so that a later load cannot hand the memory to
    // a runtime that did not allocate it.
    free_entry release_;
};

}  // namespace zarkload
