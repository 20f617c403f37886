// Allocation of payload buffers.
#include "payload/host_buffer.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "format/binary.h"

namespace zarkload {
namespace {

// Transparent huge pages are 2 MiB on the machines we run on; blocks of at
// least a few of them are aligned to that size so the kernel can back them
// with huge pages when asked.
constexpr size_t huge_page_size = 2u << 20;
constexpr uint64_t huge_page_threshold = 8ull << 20;

uint8_t *allocate_bytes(uint64_t size) {
    if (size > SIZE_MAX) throw std::bad_alloc();
    void *p = nullptr;
    if (size >= huge_page_threshold) {
        if (::posix_memalign(&p, huge_page_size, static_cast<size_t>(size)) != 0) {
            throw std::bad_alloc();
        }
        // Only advice: without huge pages the block works all the same.
        ::madvise(p, static_cast<size_t>(size), MADV_HUGEPAGE);
    } else {
        p = std::malloc(static_cast<size_t>(size));
        if (p == nullptr) throw std::bad_alloc();
    }
    return static_cast<uint8_t *>(p);
}

// A length taken from a file or a caller is trusted with memory only once
// the bytes are known to exist; descriptors other than regular files are left
// to the read itself.
void check_range_exists(int fd, uint64_t offset, uint64_t length, const std::string &path) {
    struct stat st;
    if (length == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (offset > file_size || file_size - offset < length) {
        throw std::runtime_error(path + ": failed to read ZARK tensor payload");
    }
}

}  // namespace

void host_buffer::free_bytes::operator()(uint8_t *p) const { std::free(p); }

host_buffer::host_buffer(uint64_t size) : size_(size) {
    if (size != 0) bytes_.reset(allocate_bytes(size));
}

host_buffer read_file_range(int fd, uint64_t offset, uint64_t length, const std::string &path) {
    check_range_exists(fd, offset, length, path);
    host_buffer buffer(length);
    read_exact_at(fd, offset, buffer.data(), length, path);
    return buffer;
}

}  // namespace zarkload
