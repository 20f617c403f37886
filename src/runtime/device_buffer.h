// Device buffers: descriptions of a memory range (device memory, or host
// memory with the host substitutes) that files are read into.
//
// A buffer never allocates or frees its memory; whoever allocated the range
// owns it. Buffers are immutable and cheap to copy: copies share one
// raw_device_pointer, which a reader's worker keeps alive for its read.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/ext_funcs.h"

namespace zarkload {

// The base address of a range; destroying it does nothing to the memory.
struct raw_device_pointer {
    void *ptr;
};

// An immutable range [base, base + length) reached through one ext_funcs table.
class gds_device_buffer {
public:
    gds_device_buffer(uint64_t address, uint64_t length, bool use_cuda);

    // Registers `length` bytes at base + `offset` with the driver; 0 or -1.
    int32_t cufile_register(uint64_t offset, uint64_t length) const;
    // Deregisters the registration starting at base + `offset`; 0 or -1.
    int32_t cufile_deregister(uint64_t offset) const;
    // Moves `length` bytes from `src_off` to `dst_off` within this buffer through
    // `tmp`, so overlapping ranges are safe; 0 or -1.
    int32_t memmove(uint64_t dst_off, uint64_t src_off, const gds_device_buffer &tmp,
                    uint64_t length) const;

    uint64_t get_base_address() const { return reinterpret_cast<uint64_t>(base()); }
    uint64_t get_length() const { return length_; }

    // base + `offset`, when [offset, offset + length) lies inside the buffer;
    // throws std::out_of_range otherwise. Used by the readers' workers.
    char *range_address(uint64_t offset, uint64_t length) const;

private:
    char *base() const { return static_cast<char *>(pointer_->ptr); }

    std::shared_ptr<const raw_device_pointer> pointer_;
    uint64_t length_;
    ext_funcs *funcs_;
};

}  // namespace zarkload
