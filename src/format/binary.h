// Byte-level primitives shared by every file format: a bounds-checked read
// cursor over a descriptor or a memory range, the full positional read and
// the full write, and a growable buffer that writers append fields to.
//
// Every integer in our files is fixed-width little-endian, whatever the host.
// Failures throw std::runtime_error whose text starts with the file path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarkload {

// Largest request handed to one pread.
inline constexpr uint64_t max_read_piece = 1ull << 30;

// ---- Raw little-endian loads and stores (no bounds checks) ----------------------------

inline uint32_t load_u32_le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64_le(const uint8_t *p) {
    return static_cast<uint64_t>(load_u32_le(p)) | (static_cast<uint64_t>(load_u32_le(p + 4)) << 32);
}
inline void store_u32_le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One loaded stretch of a larger source: `length` bytes of the source at
// `offset`, held at `data`.
struct memory_block {
    uint64_t offset = 0;
    const uint8_t *data = nullptr;
    uint64_t length = 0;
};

// Thrown by a block-mode byte_source for a read within its size that no
// single block holds; says which bytes to load before trying again.
class bytes_not_loaded : public std::runtime_error {
public:
    bytes_not_loaded(uint64_t offset, uint64_t length)
        : std::runtime_error("ZARK source bytes not loaded"), offset(offset), length(length) {}
    uint64_t offset;
    uint64_t length;
};

// A parse cursor over either an open descriptor (read with pread, never
// closed or moved) or a memory range the caller keeps valid. `size` bounds
// every read; in descriptor mode it is the caller's word, never the real file
// size. Messages end with `context`, e.g. "ZARK metadata".
class byte_source {
public:
    // Memory mode over [memory, memory + length).
    byte_source(const void *memory, uint64_t length, std::string path, std::string context);
    // Descriptor mode over the first `size` bytes of `fd`.
    byte_source(int fd, std::string path, uint64_t size, std::string context);
    // Block mode: a source of `size` bytes of which only `blocks` (kept valid
    // by the caller) are in memory, e.g. the head and tail of a remote
    // object. A read within `size` that no one block holds throws
    // bytes_not_loaded; everything else behaves as memory mode.
    byte_source(std::vector<memory_block> blocks, uint64_t size, std::string path,
                std::string context);

    // Sequential reads at position(); each advances it by the bytes read.
    void read(void *destination, uint64_t n);
    uint32_t read_u32();
    uint64_t read_u64();
    // The next n bytes. In memory mode a view into the range; in descriptor
    // mode they are read into `scratch`, which grows only as bytes arrive, so
    // a huge length from a crafted file never reserves memory up front.
    std::string_view read_view(uint64_t n, std::string &scratch);

    // Positional read; position() is unchanged.
    void read_at(uint64_t offset, void *destination, uint64_t n) const;
    // As read_view, at an absolute offset.
    std::string_view read_view_at(uint64_t offset, uint64_t n, std::string &scratch) const;

    // Whether the next n bytes lie within size(); reads nothing.
    bool has(uint64_t n) const { return n <= size_ && size_ - n >= position_; }
    uint64_t position() const { return position_; }
    uint64_t size() const { return size_; }
    // Confines later reads to [0, size); a parser lowers it to a prefix.
    void set_size(uint64_t size) { size_ = size; }
    // Views returned by reads stay valid for the source's life.
    bool in_memory() const { return memory_mode_; }
    // Every byte below size() is in memory, so size() bounds what a crafted
    // count could make a reader allocate.
    bool size_is_backed() const { return memory_mode_ && blocks_.empty(); }
    const std::string &path() const { return path_; }
    const std::string &context() const { return context_; }

    // Throws path + text.
    [[noreturn]] void fail(std::string_view text) const;

private:
    void check_sequential(uint64_t n) const;
    void check_positional(uint64_t offset, uint64_t n) const;
    void pread_fully(uint64_t offset, void *destination, uint64_t n) const;
    std::string_view fill_scratch(uint64_t offset, uint64_t n, std::string &scratch) const;
    const uint8_t *buffered(uint64_t n);
    // The n bytes at offset in memory; REQUIRES: memory mode, range within size.
    const uint8_t *memory_at(uint64_t offset, uint64_t n) const;

    bool memory_mode_;
    const uint8_t *memory_ = nullptr;
    std::vector<memory_block> blocks_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
    std::string context_;
    uint64_t position_ = 0;
    // Descriptor mode reads ahead: small sequential reads are served from
    // this window instead of one pread per field.
    std::unique_ptr<uint8_t[]> window_;
    uint64_t window_offset_ = 0;
    uint64_t window_length_ = 0;
};

// Reads exactly `length` bytes at `offset` of `fd` into `buffer`, in pread
// requests of at most 1 GiB. A failed or short-ending read throws
// path + ": failed to read ZARK tensor payload". A length of 0 makes no call.
void read_exact_at(int fd, uint64_t offset, void *buffer, uint64_t length, const std::string &path);

// The writes below name the file they failed on by `path` and its kind
// (`file_kind`, "ZARK container", "ZARKKV file", ...), and keep the system's
// reason: path + ": failed to write " + file_kind + ": " + strerror.

// Writes exactly `length` bytes at the descriptor's file position. A length
// of 0 makes no call.
void write_all(int fd, const void *data, uint64_t length, const std::string &path,
               const char *file_kind);

// Writes `count` zero bytes at the descriptor's file position, from a zero
// block of at most 1 MiB, through write_all.
void write_zeros(int fd, uint64_t count, const std::string &path, const char *file_kind);

// Writes exactly `length` bytes at `offset` with positional writes of at most
// 1 GiB each, leaving the file position alone, so that several threads may
// write disjoint ranges of one descriptor.
void write_all_at(int fd, uint64_t offset, const void *data, uint64_t length,
                  const std::string &path, const char *file_kind);

// Throws the write failure text above for `error` (an errno value; 0 when a
// write took no bytes without saying why), for failures met outside these
// writes: a close or a truncation that loses written bytes.
[[noreturn]] void throw_write_failure(const std::string &path, const char *file_kind, int error);

// Growable output buffer for writers; fields are appended little-endian.
class byte_appender {
public:
    void put_u8(uint8_t v) { bytes_.push_back(v); }
    void put_u32(uint32_t v) { put_le(v, 4); }
    void put_u64(uint64_t v) { put_le(v, 8); }
    void put_bytes(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    void put_bytes(std::string_view s) { put_bytes(s.data(), s.size()); }
    // A u64 byte length followed by the bytes (metadata keys and strings,
    // ZARKKV entry strings).
    void put_length_prefixed(std::string_view s) {
        put_u64(s.size());
        put_bytes(s);
    }
    void put_zeros(size_t n) { bytes_.resize(bytes_.size() + n, 0); }

    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    std::vector<uint8_t> &bytes() { return bytes_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    void put_le(uint64_t v, int width) {
        uint8_t raw[8];
        for (int i = 0; i < width; ++i) raw[i] = static_cast<uint8_t>(v >> (8 * i));
        bytes_.insert(bytes_.end(), raw, raw + width);
    }

    std::vector<uint8_t> bytes_;
};

}  // namespace zarkload
