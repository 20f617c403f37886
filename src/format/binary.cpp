// The read cursor, the full positional read and the full write.
#include "format/binary.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zarkload {
namespace {

// A descriptor-mode scratch buffer grows piece by piece, each piece as large
// as what has arrived so far, between these bounds: memory stays within twice
// the bytes that really arrive (plus the first piece), whatever length a
// crafted file claims.
constexpr uint64_t scratch_first_piece = 64ull << 10;
constexpr uint64_t scratch_largest_piece = 64ull << 20;

// Read-ahead window of a descriptor-mode cursor; reads larger than this go
// straight to the file.
constexpr uint64_t read_ahead_bytes = 64 * 1024;

// Largest block of zeros held to write padding with.
constexpr uint64_t zero_block_size = 1ull << 20;

}  // namespace

// Memory mode over one contiguous buffer: blocks_ stays empty, so memory_at only adds the offset.
byte_source::byte_source(const void *memory, uint64_t length, std::string path,
                         std::string context)
    : memory_mode_(true), memory_(static_cast<const uint8_t *>(memory)), size_(length),
      path_(std::move(path)), context_(std::move(context)) {}

// Memory mode over separate loaded pieces, each memory_block mapping a file range onto its data.
// size_ is the whole file's size, so check_positional passes for bytes that no block holds, and
// memory_at then throws bytes_not_loaded for them.
byte_source::byte_source(std::vector<memory_block> blocks, uint64_t size, std::string path,
                         std::string context)
    : memory_mode_(true), blocks_(std::move(blocks)), size_(size), path_(std::move(path)),
      context_(std::move(context)) {}

const uint8_t *byte_source::memory_at(uint64_t offset, uint64_t n) const {
    if (blocks_.empty()) return memory_ + offset;
    for (const memory_block &b : blocks_) {
        // A read is served only when a single block holds all n bytes. The test uses subtractions
        // so that no sum can overflow. Example: a block at offset 100 of length 50 serves offset
        // 120 with n 30 from data + 20, but not n 31.
        if (offset >= b.offset && offset - b.offset <= b.length &&
            b.length - (offset - b.offset) >= n) {
            return b.data + (offset - b.offset);
        }
    }
    throw bytes_not_loaded(offset, n);
}

byte_source::byte_source(int fd, std::string path, uint64_t size, std::string context)
    : memory_mode_(false), fd_(fd), size_(size), path_(std::move(path)),
      context_(std::move(context)) {}

// Every failure is thrown as a std::runtime_error whose text begins with the path.
void byte_source::fail(std::string_view text) const {
    std::string message = path_;
    message += text;
    throw std::runtime_error(message);
}

void byte_source::check_sequential(uint64_t n) const {
    if (!has(n)) fail(": unexpected EOF while parsing " + context_);
}

void byte_source::check_positional(uint64_t offset, uint64_t n) const {
    // Also written with subtractions only: offset 10 and n 5 on a 12-byte source fail, because 12
    // - 5 = 7 < 10.
    if (size_ < n || size_ - n < offset) fail(": unexpected EOF while reading " + context_);
}

// Loops because pread may return fewer bytes than asked, and caps each request at max_read_piece.
// A zero return (end of file) or an error fails at once.
void byte_source::pread_fully(uint64_t offset, void *destination, uint64_t n) const {
    uint8_t *out = static_cast<uint8_t *>(destination);
    uint64_t done = 0;
    while (done < n) {
        size_t piece = static_cast<size_t>(std::min(n - done, max_read_piece));
        ssize_t got = ::pread(fd_, out + done, piece, static_cast<off_t>(offset + done));
        if (got <= 0) fail(": failed to read " + context_);
        done += static_cast<uint64_t>(got);
    }
}

// The next n (<= read_ahead_bytes) bytes at position_, from the window,
// refilled when they are not all in it. Fewer bytes than needed on the file
// fail exactly as an unbuffered read would.
const uint8_t *byte_source::buffered(uint64_t n) {
    // Served from the window only when all n bytes at position_ lie inside it. Example: a window
    // at 0 holding 65536 bytes, position 65530 and n 8 misses, so the window is refilled starting
    // at 65530.
    if (position_ >= window_offset_ && position_ - window_offset_ + n <= window_length_)
        return window_.get() + (position_ - window_offset_);
    if (!window_) window_ = std::make_unique<uint8_t[]>(read_ahead_bytes);
    // The refill starts at position_ and asks for up to read_ahead_bytes, or fewer near the end of
    // the file. Both callers run check_sequential first.
    uint64_t want = std::min(read_ahead_bytes, size_ - position_);
    uint64_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd_, window_.get() + got, static_cast<size_t>(want - got),
                            static_cast<off_t>(position_ + got));
        // An early end of file or an error stops the fill instead of failing. The check below
        // fails only when fewer than n bytes arrived.
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
    }
    window_offset_ = position_;
    window_length_ = got;
    if (got < n) fail(": failed to read " + context_);
    return window_.get();
}

// Reads larger than read_ahead_bytes bypass the window and leave it as it was. position_ advances
// only after the bytes are copied.
void byte_source::read(void *destination, uint64_t n) {
    check_sequential(n);
    if (memory_mode_) {
        if (n != 0) std::memcpy(destination, memory_at(position_, n), n);
    } else if (n != 0 && n <= read_ahead_bytes) {
        std::memcpy(destination, buffered(n), n);
    } else {
        pread_fully(position_, destination, n);
    }
    position_ += n;
}

uint32_t byte_source::read_u32() {
    uint8_t raw[4];
    read(raw, 4);
    return load_u32_le(raw);
}

uint64_t byte_source::read_u64() {
    uint8_t raw[8];
    read(raw, 8);
    return load_u64_le(raw);
}

std::string_view byte_source::fill_scratch(uint64_t offset, uint64_t n,
                                           std::string &scratch) const {
    scratch.clear();
    uint64_t done = 0;
    while (done < n) {
        // Piece sizes for a claimed 1 MiB: 64 KiB, 64 KiB, 128 KiB, 256 KiB, 512 KiB. After the
        // first, each piece equals what has arrived so far, capped at 64 MiB, so a file that is
        // too short fails before much more than twice its real bytes has been allocated.
        uint64_t piece = std::min({n - done, std::max(done, scratch_first_piece),
                                   scratch_largest_piece});
        scratch.resize(static_cast<size_t>(done + piece));
        pread_fully(offset + done, scratch.data() + done, piece);
        done += piece;
    }
    return scratch;
}

std::string_view byte_source::read_view(uint64_t n, std::string &scratch) {
    check_sequential(n);
    std::string_view view;
    if (memory_mode_) {
        view = std::string_view(reinterpret_cast<const char *>(memory_at(position_, n)), n);
    } else if (n != 0 && n <= read_ahead_bytes) {
        // Even bytes served from the window are copied into scratch, because the view must outlive
        // the next refill, which overwrites the window.
        scratch.assign(reinterpret_cast<const char *>(buffered(n)), n);
        view = scratch;
    } else {
        view = fill_scratch(position_, n, scratch);
    }
    position_ += n;
    return view;
}

// Positional reads leave position_ and the window untouched. In descriptor mode they go straight
// to the file, even for small n.
void byte_source::read_at(uint64_t offset, void *destination, uint64_t n) const {
    check_positional(offset, n);
    if (memory_mode_) {
        if (n != 0) std::memcpy(destination, memory_at(offset, n), n);
    } else {
        pread_fully(offset, destination, n);
    }
}

std::string_view byte_source::read_view_at(uint64_t offset, uint64_t n,
                                           std::string &scratch) const {
    check_positional(offset, n);
    if (memory_mode_) {
        return std::string_view(reinterpret_cast<const char *>(memory_at(offset, n)), n);
    }
    return fill_scratch(offset, n, scratch);
}

// Works on a bare descriptor with the same capped pread loop as pread_fully; every failure message
// names the ZARK tensor payload.
void read_exact_at(int fd, uint64_t offset, void *buffer, uint64_t length,
                   const std::string &path) {
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    while (done < length) {
        size_t piece = static_cast<size_t>(std::min(length - done, max_read_piece));
        ssize_t got = ::pread(fd, out + done, piece, static_cast<off_t>(offset + done));
        if (got <= 0) throw std::runtime_error(path + ": failed to read ZARK tensor payload");
        done += static_cast<uint64_t>(got);
    }
}

// An error of 0 means write returned 0 and is reported as "no bytes were written".
void throw_write_failure(const std::string &path, const char *file_kind, int error) {
    throw std::runtime_error(path + ": failed to write " + file_kind + ": " +
                             (error != 0 ? std::strerror(error) : "no bytes were written"));
}

void write_all(int fd, const void *data, uint64_t length, const std::string &path,
               const char *file_kind) {
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint64_t done = 0;
    while (done < length) {
        size_t piece = static_cast<size_t>(std::min(length - done, max_read_piece));
        ssize_t put = ::write(fd, in + done, piece);
        // An interrupted write is retried. A return of 0 fails with error 0, because a write that
        // makes no progress would otherwise loop forever.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw_write_failure(path, file_kind, put < 0 ? errno : 0);
        done += static_cast<uint64_t>(put);
    }
}

// Reuses one zero buffer of at most 1 MiB. Example: a count of 2.5 MiB is written as 1 MiB, 1 MiB
// and then 0.5 MiB.
void write_zeros(int fd, uint64_t count, const std::string &path, const char *file_kind) {
    if (count == 0) return;
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min(count, zero_block_size)), 0);
    for (uint64_t done = 0; done < count;) {
        uint64_t n = std::min<uint64_t>(count - done, zeros.size());
        write_all(fd, zeros.data(), n, path, file_kind);
        done += n;
    }
}

// The same loop as write_all, but through pwrite at explicit offsets, so the descriptor's file
// position is left unchanged.
void write_all_at(int fd, uint64_t offset, const void *data, uint64_t length,
                  const std::string &path, const char *file_kind) {
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint64_t done = 0;
    while (done < length) {
        size_t piece = static_cast<size_t>(std::min(length - done, max_read_piece));
        ssize_t put = ::pwrite(fd, in + done, piece, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw_write_failure(path, file_kind, put < 0 ? errno : 0);
        done += static_cast<uint64_t>(put);
    }
}

}  // namespace zarkload
