// Host byte buffers that hold a payload while it is read, checked, decoded
// and delivered. One buffer is owned by one call and released on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zarkload {

// A block of `size()` host bytes, freed when the owner goes. The bytes start
// undefined: every producer (a full read, a one-shot decompression, an
// unshuffle) writes all of them before anyone reads them, and touching a large
// block only to overwrite it would cost a pass over memory.
//
// Page faults dominate the cost of filling a fresh large block, so a block
// that is about to be filled completely is best populated up front, in one
// call and on huge pages where the kernel has them, instead of fault by fault.
class host_buffer {
public:
    // lazy: pages arrive as they are written, so an unused tail costs nothing.
    // populated: the whole block is backed before it is returned. Only for a
    // block whose every byte is about to be written.
    enum class backing { lazy, populated };

    host_buffer() = default;
    // Throws std::bad_alloc when the bytes cannot be had. Size 0 owns nothing.
    explicit host_buffer(uint64_t size, backing how = backing::lazy);

    uint8_t *data() { return bytes_.get(); }
    const uint8_t *data() const { return bytes_.get(); }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Keeps only the first `size` bytes (REQUIRES: size <= size()); the
    // memory itself is released with the buffer.
    void shrink_to(uint64_t size) { size_ = size; }

private:
    struct free_bytes {
        void operator()(uint8_t *p) const;
    };

    std::unique_ptr<uint8_t, free_bytes> bytes_;
    uint64_t size_ = 0;
};

// Called with each block of a range right after it was read, while the block
// is still in the processor's cache.
using block_consumer = std::function<void(const uint8_t *data, size_t length)>;

// A length taken from a file or a caller is trusted with memory only once
// the bytes are known to exist. Returns true when `fd` is a regular file that
// holds the `length` bytes at `offset`; refuses a range that ends past the end
// of a regular file, with the words of a failed read: path + ": failed to
// read ZARK tensor payload"; returns false for other descriptors, whose reads
// settle it.
bool check_range_exists(int fd, uint64_t offset, uint64_t length, const std::string &path);

// Reads exactly `length` bytes at `offset` of `fd` to `into`. With a
// `consume`, the range is read in blocks of at most digest_block_size, each
// handed over as soon as it has arrived.
void read_range_into(int fd, uint64_t offset, uint64_t length, const std::string &path,
                     uint8_t *into, const block_consumer &consume = nullptr);

// A new buffer of `length` bytes for the range at `offset` of `fd`, checked
// with check_range_exists first and backed up front when the range exists.
host_buffer buffer_for_range(int fd, uint64_t offset, uint64_t length, const std::string &path);

// buffer_for_range, then read_range_into it.
host_buffer read_file_range(int fd, uint64_t offset, uint64_t length, const std::string &path,
                            const block_consumer &consume = nullptr);

}  // namespace zarkload
