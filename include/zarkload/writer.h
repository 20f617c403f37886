// zarkload's C++ face for writing ZARK containers: add tensors (stored raw or
// as ZSTD frames, with a checksum) and metadata, then finish. No interpreter
// is involved.
//
// Tensors are encoded as they are added and held in memory until finish(),
// which writes the file under a temporary name beside `path`, syncs it and
// renames it into place: a failed or abandoned write leaves no partial
// container at `path`. Every record is checked, before anything is written,
// by the same checks a reader applies, and refused in the reader's words.
// Failures throw zarkload::error.
//
//     zarkload::writer w("model.zark");
//     w.set_string("general.name", "tiny");
//     w.add_tensor("w", "F32", {2, 3}, values, sizeof(values), zarkload::compression::zstd);
//     w.finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zarkload/error.h>

namespace zarkload {

enum class compression {
    none,  // stored raw
    zstd,  // one ZSTD frame, kept only when it is smaller than the raw bytes
};

enum class checksum_kind { none, crc32, sha256 };

class writer {
public:
    // `alignment` is the payload area's alignment (non-zero).
    explicit writer(std::string path, uint64_t alignment = 32);
    writer(writer &&) noexcept;
    writer &operator=(writer &&) noexcept;
    ~writer();

    // Metadata entries, stored in the order set; setting a key again
    // replaces its value in place. Keys the format reserves for the layout
    // ("general.alignment", "zark.*") are refused.
    void set_string(const std::string &key, const std::string &value);
    void set_integer(const std::string &key, int64_t value);
    void set_unsigned(const std::string &key, uint64_t value);
    void set_number(const std::string &key, double value);
    void set_bool(const std::string &key, bool value);

    // Adds a tensor of `dtype` and `shape` whose `nbytes` logical bytes are
    // at `data` (copied or compressed before the call returns). `nbytes`
    // must be what dtype and shape make; names must be distinct.
    void add_tensor(const std::string &name, const std::string &dtype,
                    const std::vector<uint64_t> &shape, const void *data, uint64_t nbytes,
                    compression codec = compression::none, int level = 3,
                    checksum_kind checksum = checksum_kind::crc32);

    // Writes the container. The writer is spent afterwards, also when it
    // throws.
    void finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace zarkload
