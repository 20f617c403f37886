// zarkload's C++ face for reading ZARK containers: open a container by path or
// descriptor, list its tensors and metadata, and decode a tensor into memory
// the caller owns (host memory, or device memory through the GPU runtime the
// core loads). No interpreter is involved.
//
// Opening parses and checks the whole header, metadata and directories; a
// read decodes one tensor's payload (raw, ZSTD, byte-shuffled or chunked) and
// verifies the checksum it carries. Every failure throws zarkload::error,
// whose kind() says what went wrong (corrupt, io, invalid_argument,
// unsupported, not_found) and whose what() names the file.
//
//     zarkload::container c = zarkload::container::open("model.zark");
//     for (const zarkload::tensor_info &t : c.tensors()) { ... }
//     std::vector<float> w(c.tensor("w").logical_nbytes / sizeof(float));
//     c.read("w", w.data(), w.size() * sizeof(float));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zarkload/error.h>

namespace zarkload {

// How a tensor's payload is stored.
enum class tensor_encoding {
    raw,      // uncompressed: the logical bytes as they are, or byte-shuffled
    zstd,     // one ZSTD frame (possibly of byte-shuffled bytes)
    chunked,  // "chunked_raw_dense": independent chunks, each raw or ZSTD, shuffled or not
};

// One tensor of the directory.
struct tensor_info {
    std::string name;
    std::string dtype;            // "F32", "BF16", "I8", ...
    std::vector<uint64_t> shape;  // outermost dimension first
    tensor_encoding encoding = tensor_encoding::raw;
    bool byte_shuffled = false;   // the payload, or some chunk of it, is byte-shuffled
    uint64_t logical_nbytes = 0;  // bytes once decoded
    uint64_t stored_nbytes = 0;   // bytes the payload takes in the file
    std::string checksum;         // "none", "crc32" or "sha256"
};

class container {
public:
    // Opens and parses the file at `path`; the container keeps it open.
    static container open(const std::string &path);
    // Parses the container readable through `fd`, which the caller keeps
    // open (and unchanged) for the container's life; `name` is used in
    // messages.
    static container open_fd(int fd, const std::string &name);

    container(container &&) noexcept;
    container &operator=(container &&) noexcept;
    ~container();

    size_t tensor_count() const;
    tensor_info tensor(size_t position) const;
    // Throws not_found when no tensor has this name.
    tensor_info tensor(std::string_view name) const;
    std::vector<tensor_info> tensors() const;
    // The position of the tensor called `name`.
    std::optional<size_t> find(std::string_view name) const;

    // Metadata keys in file order (footer overlay overrides applied; the
    // writers' directory and header checksums, which describe the file
    // rather than the model, left out), and the values of the simple types;
    // nullopt when the key is absent or holds another type.
    std::vector<std::string> metadata_keys() const;
    std::optional<std::string> metadata_string(std::string_view key) const;
    std::optional<int64_t> metadata_integer(std::string_view key) const;  // signed or unsigned that fits
    std::optional<double> metadata_number(std::string_view key) const;    // floats and integers

    // Decodes the tensor into [destination, destination + capacity) and
    // returns its logical size. A capacity below the logical size throws
    // invalid_argument before anything is read.
    uint64_t read(size_t position, void *destination, uint64_t capacity) const;
    uint64_t read(std::string_view name, void *destination, uint64_t capacity) const;
    // As read, into device memory at `device_address`, through the GPU
    // runtime loaded by the core.
    uint64_t read_to_device(size_t position, uint64_t device_address, uint64_t capacity) const;

private:
    struct state;
    explicit container(std::unique_ptr<state> s);
    uint64_t decode(size_t position, uint64_t destination, uint64_t capacity,
                    bool destination_is_device) const;
    size_t position_of(std::string_view name) const;

    std::unique_ptr<state> state_;
};

}  // namespace zarkload
