// Checking, reading and copying file sources.
#include "writer/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "format/binary.h"
#include "format/container.h"
#include "payload/digest.h"
#include "payload/host_buffer.h"
#include "writer/payload_encoder.h"

namespace zarkload {
namespace {

// Largest single read or copy request.
constexpr uint64_t max_request = 1ull << 30;

[[noreturn]] void fail(const std::string &context, const std::string &text) {
    throw std::runtime_error(context + ": " + text);
}

std::string where(const file_source &source, uint64_t at) {
    return source.label + " at byte " + std::to_string(source.offset + at);
}

[[noreturn]] void ended(const file_source &source, uint64_t at, const std::string &context) {
    fail(context, "source " + source.label + " ended at byte " +
                      std::to_string(source.offset + at) + ", but the tensor needs " +
                      std::to_string(source.size) + " bytes from byte " +
                      std::to_string(source.offset));
}

[[noreturn]] void read_failed(const file_source &source, uint64_t at, int error,
                              const std::string &context) {
    fail(context, "failed to read source " + where(source, at) + ": " + std::strerror(error));
}

// Copies up to `n` bytes in the kernel; returns how many went, or 0 when the
// kernel would not copy them (a pairing of files it cannot copy between, or
// any failure): the buffered copy then takes over and reports a failure in
// its own, precise words.
uint64_t copy_in_kernel(const file_source &source, uint64_t at, uint64_t n, int out,
                        uint64_t out_offset) {
    for (;;) {
        loff_t in_pos = static_cast<loff_t>(source.offset + at);
        loff_t out_pos = static_cast<loff_t>(out_offset);
        ssize_t got = ::copy_file_range(source.fd, &in_pos, out, &out_pos,
                                        static_cast<size_t>(std::min(n, max_request)), 0);
        if (got > 0) return static_cast<uint64_t>(got);
        // Nothing copied also comes from files whose size the kernel does not
        // know; the buffered read tells an early end from those.
        if (got == 0 || errno != EINTR) return 0;
    }
}

}  // namespace

void check_file_source(const file_source &source, const std::string &context, dev_t &device,
                       ino_t &inode) {
    struct stat st;
    if (source.fd < 0 || ::fstat(source.fd, &st) != 0) {
        fail(context, "source " + source.label + " is not an open file descriptor");
    }
    const int mode = ::fcntl(source.fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY || (mode & O_PATH) != 0) {
        fail(context, "source " + source.label + " is not open for reading");
    }
    if (S_ISDIR(st.st_mode)) fail(context, "source " + source.label + " is a directory");
    if (S_ISREG(st.st_mode)) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (source.offset > size || size - source.offset < source.size) {
            fail(context, "source " + source.label + " holds " + std::to_string(size) +
                              " bytes, but the tensor needs " + std::to_string(source.size) +
                              " bytes from byte " + std::to_string(source.offset));
        }
    }
    device = st.st_dev;
    inode = st.st_ino;
}

void read_file_source(const file_source &source, uint64_t at, uint8_t *into, uint64_t n,
                      const std::string &context) {
    for (uint64_t done = 0; done < n;) {
        const size_t piece = static_cast<size_t>(std::min(n - done, max_request));
        ssize_t got = ::pread(source.fd, into + done, piece,
                              static_cast<off_t>(source.offset + at + done));
        if (got > 0) {
            done += static_cast<uint64_t>(got);
        } else if (got == 0) {
            ended(source, at + done, context);
        } else if (errno != EINTR) {
            read_failed(source, at + done, errno, context);
        }
    }
}

void copy_file_source(const file_source &source, int out, uint64_t out_offset,
                      const std::string &out_path, uint32_t checksum_type, checksum_field &checksum,
                      const std::string &context, const std::function<void(uint64_t)> &written) {
    running_checksum digest(checksum_type);
    bool kernel = checksum_type == checksum_none;
    host_buffer buffer;
    for (uint64_t done = 0; done < source.size;) {
        if (kernel) {
            const uint64_t moved = copy_in_kernel(source, done,
                                                  std::min(source.size - done, source_copy_piece),
                                                  out, out_offset + done);
            if (moved != 0) {
                done += moved;
                written(out_offset + done);
                continue;
            }
            kernel = false;
        }
        // Buffered pieces stay small enough to be digested while still in
        // the processor's cache.
        if (buffer.empty()) {
            buffer = host_buffer(std::min(source.size, digest_block_size),
                                 host_buffer::backing::populated);
        }
        const uint64_t n = std::min(source.size - done, buffer.size());
        read_file_source(source, done, buffer.data(), n, context);
        digest.update(buffer.data(), n);
        write_all_at(out, out_offset + done, buffer.data(), n, out_path, zark_container_kind);
        done += n;
        written(out_offset + done);
    }
    digest.finish(checksum);
}

}  // namespace zarkload
