// Allocation of payload buffers.
#include "payload/host_buffer.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "base/error.h"
#include "format/binary.h"
#include "payload/digest.h"

namespace zarkload {
namespace {

// Blocks at least this large are worth populating in one call; they are
// aligned to the 2 MiB transparent huge page so the kernel can back them with
// huge pages. (Left lazy, huge pages only make each fault dearer.)
constexpr size_t huge_page_size = 2u << 20;
constexpr uint64_t populate_threshold = 8ull << 20;

uint8_t *allocate_bytes(uint64_t size, host_buffer::backing how) {
    if (size > SIZE_MAX) throw std::bad_alloc();
    const size_t n = static_cast<size_t>(size);
    void *p = nullptr;
    if (how == host_buffer::backing::populated && size >= populate_threshold) {
        if (::posix_memalign(&p, huge_page_size, n) != 0) throw std::bad_alloc();
        // Both are advice: a kernel that refuses leaves the pages to be
        // faulted in as they are written, which works all the same.
        ::madvise(p, n, MADV_HUGEPAGE);
        ::madvise(p, n, MADV_POPULATE_WRITE);
    } else {
        p = std::malloc(n);
        if (p == nullptr) throw std::bad_alloc();
    }
    return static_cast<uint8_t *>(p);
}

}  // namespace

void host_buffer::free_bytes::operator()(uint8_t *p) const { std::free(p); }

host_buffer::host_buffer(uint64_t size, backing how) : size_(size) {
    if (size != 0) bytes_.reset(allocate_bytes(size, how));
}

bool check_range_exists(int fd, uint64_t offset, uint64_t length, const std::string &path) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (offset > file_size || file_size - offset < length) {
        throw error(error_kind::corrupt, path + ": failed to read ZARK tensor payload");
    }
    return true;
}

void read_range_into(int fd, uint64_t offset, uint64_t length, const std::string &path,
                     uint8_t *into, const block_consumer &consume) {
    if (length == 0) return;
    if (!consume) {
        read_exact_at(fd, offset, into, length, path);
        return;
    }
    read_in_blocks(fd, path, offset, length, [&](uint64_t done) { return into + done; }, consume);
}

host_buffer buffer_for_range(int fd, uint64_t offset, uint64_t length, const std::string &path) {
    if (length == 0) return host_buffer();
    bool proven = check_range_exists(fd, offset, length, path);
    return host_buffer(length,
                       proven ? host_buffer::backing::populated : host_buffer::backing::lazy);
}

host_buffer read_file_range(int fd, uint64_t offset, uint64_t length, const std::string &path,
                            const block_consumer &consume) {
    host_buffer buffer = buffer_for_range(fd, offset, length, path);
    read_range_into(fd, offset, length, path, buffer.data(), consume);
    return buffer;
}

}  // namespace zarkload
