// zarkload's C++ face for reading ZARK containers: open a container by path or
// descriptor, list its tensors and metadata, and decode a tensor into memory
// the caller owns (host memory, or device memory through the GPU runtime,
// see <zarkload/gpu_runtime.h>). No interpreter is involved. A model split
// over several containers, or a model directory, is opened as a
// zarkload::model (<zarkload/model.h>).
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
#include <zarkload/metadata.h>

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

// One open ZARK container.
class container {
public:
    // Opens and parses the regular file at `path`; the container keeps it
    // open. A directory, a FIFO or another file that is not regular is
    // refused (invalid_argument) before anything reads from it, never waited
    // on; so is a JSON object in a file named *.json, such as a shard index
    // (a model's index or directory is opened with zarkload::model::open).
    static container open(const std::string &path);
    // Parses the container readable through `fd`, which the caller keeps
    // open (and unchanged) for the container's life; `name` is used in
    // messages, and ending in ".json" over a JSON object it is refused as
    // open() refuses it.
    static container open_fd(int fd, const std::string &name);

    container(container &&) noexcept;
    container &operator=(container &&) noexcept;
    ~container();

    // The path given to open(), or the name given to open_fd().
    const std::string &path() const;

    size_t tensor_count() const;
    tensor_info tensor(size_t position) const;
    // Throws not_found when no tensor has this name.
    tensor_info tensor(std::string_view name) const;
    std::vector<tensor_info> tensors() const;
    // The position of the tensor called `name`.
    std::optional<size_t> find(std::string_view name) const;

    // Metadata keys in file order (footer overlay overrides applied; the
    // writers' directory and header checksums, which describe the file
    // rather than the model, left out); the value of `key` as stored, of any
    // type, or nullopt when it is absent; and the values of the simple types,
    // nullopt when the key is absent or holds another type.
    std::vector<std::string> metadata_keys() const;
    std::optional<metadata_item> metadata(std::string_view key) const;
    std::optional<std::string> metadata_string(std::string_view key) const;
    std::optional<int64_t> metadata_integer(std::string_view key) const;  // signed or unsigned that fits
    std::optional<double> metadata_number(std::string_view key) const;    // floats and integers

    // Decodes the tensor into [destination, destination + capacity) and
    // returns its logical size. A capacity below the logical size throws
    // invalid_argument before anything is read.
    uint64_t read(size_t position, void *destination, uint64_t capacity) const;
    uint64_t read(std::string_view name, void *destination, uint64_t capacity) const;
    // As read, into device memory at `device_address` of the calling
    // thread's current device, through the GPU runtime. A process that has
    // not loaded one loads it at its first device read (see
    // zarkload::load_gpu_runtime); without one the read throws unsupported
    // before anything is read.
    uint64_t read_to_device(size_t position, uint64_t device_address, uint64_t capacity) const;
    uint64_t read_to_device(std::string_view name, uint64_t device_address,
                            uint64_t capacity) const;

private:
    struct state;
    // Opens containers for the library's model.
    friend struct container_access;
    explicit container(std::unique_ptr<state> s);
    // As open_fd, owning `fd`: it is closed with the container, or at once
    // when the parse fails.
    static container adopt_fd(int fd, const std::string &name);
    uint64_t decode(size_t position, uint64_t destination, uint64_t capacity,
                    bool destination_is_device) const;
    size_t position_of(std::string_view name) const;

    std::unique_ptr<state> state_;
};

}  // namespace zarkload
