// The C++ reading API over the parser and the payload decoders.
#include <zarkload/container.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "api/device_reads.h"
#include "api/metadata_item.h"
#include "api/model_files.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "format/container.h"
#include "format/metadata.h"
#include "format/parser.h"
#include "format/vocabulary.h"
#include "payload/chunk_decoder.h"
#include "payload/payload_decoder.h"

namespace zarkload {

// Per-container state. `fd` is the descriptor every read uses, whether the container owns it or
// the caller does. `description` is the parse of the header, metadata and directories, kept for
// the container's life.
struct container::state {
    unique_fd owned;  // the descriptor open() opened; none for open_fd()
    int fd = -1;
    std::string path;
    container_description description;
};

namespace {

// Turns the stored checksum type code into tensor_info::checksum's name. Any code other than
// CRC-32 or SHA-256 is reported as "none".
const char *checksum_name(uint32_t type) {
    switch (type) {
    case checksum_crc32: return "crc32";
    case checksum_sha256: return "sha256";
    default: return "none";
    }
}

// What a caller who names a model's directory or shard index instead of a
// container is told.
constexpr const char *not_a_directory =
    ", not a ZARK container; a model directory is opened with zarkload::model::open";
// The text starts with ":" because it is appended directly to the bare name. not_a_directory
// starts with "," because it follows "is a directory".
constexpr const char *not_json =
    ": is a JSON file, not a ZARK container; a shard index is opened with zarkload::model::open";

// Runs `call`. A failure whose message does not start with the file's path
// (the parser and the decoders keep some of zarkload.cpp's words, which name
// no file) gets the path, and the tensor's name when there is one, in front;
// its kind and errno stay.
template <typename Call>
auto naming_the_file(const std::string &path, const std::string &tensor, Call call) {
    // Catches only zarkload::error. Any other exception passes through unchanged.
    try {
        return call();
    } catch (const error &e) {
        const std::string what = e.what();
        // A message that already starts with "path: " is rethrown as it is, so the path is never
        // doubled. For example, with path "m.zark", "m.zark: bad magic" is kept, while "bad magic"
        // becomes "m.zark: tensor w: bad magic" when reading tensor w.
        if (what.compare(0, path.size() + 2, path + ": ") == 0) throw;
        const std::string where = tensor.empty() ? path + ": " : path + ": tensor " + tensor + ": ";
        throw error(e.kind(), where + what, e.os_error());
    }
}

// Checks the kind of file through fstat, before anything reads from the descriptor. A directory is
// pointed to zarkload::model::open, other non-regular files are refused, and a regular file's size
// is returned for the parser.
uint64_t file_size(int fd, const std::string &path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error(path + ": failed to stat ZARK file", errno);
    if (S_ISDIR(st.st_mode)) {
        throw error(error_kind::invalid_argument,
                    path + ": is a directory" + not_a_directory);
    }
    if (!S_ISREG(st.st_mode)) {
        throw error(error_kind::invalid_argument, path + ": not a regular file");
    }
    return static_cast<uint64_t>(st.st_size);
}

// Refuses a JSON object in a file named *.json (a shard index, most likely)
// by what it is, rather than as a container with a bad magic.
void refuse_json(int fd, const std::string &name) {
    // Only names ending in ".json" are looked at. Any other name goes straight on to the parser.
    if (!has_suffix(name, ".json")) return;
    char head[64];
    // pread at offset 0 leaves the descriptor's file position alone. On failure n is -1, so the
    // loop does not run and the parser reports the file instead.
    const ssize_t n = ::pread(fd, head, sizeof(head), 0);
    // Leading whitespace is skipped, and the first other character decides. '{' is refused;
    // anything else returns. A head of 64 whitespace bytes is not refused here.
    for (ssize_t i = 0; i < n; ++i) {
        const char c = head[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c != '{') return;
        throw error(error_kind::invalid_argument, name + not_json);
    }
}

}  // namespace

container::container(std::unique_ptr<state> s) : state_(std::move(s)) {}
container::container(container &&) noexcept = default;
container &container::operator=(container &&) noexcept = default;
container::~container() = default;

container container::open(const std::string &path) {
    // The descriptor is released to adopt_fd, which from then on closes it, whether the parse
    // succeeds or fails.
    unique_fd fd = open_regular_file(path, "ZARK file", not_a_directory);
    return adopt_fd(fd.release(), path);
}

container container::adopt_fd(int fd, const std::string &name) {
    // The descriptor is wrapped before parsing, so a throw from open_fd closes it. It moves into
    // the state only once the container exists.
    unique_fd owned(fd);
    container c = open_fd(fd, name);
    c.state_->owned = std::move(owned);
    return c;
}

container container::open_fd(int fd, const std::string &name) {
    auto s = std::make_unique<state>();
    s->fd = fd;
    s->path = name;
    // file_size runs before refuse_json, so a directory or a FIFO is refused before pread reads or
    // waits on it.
    const uint64_t size = file_size(fd, name);
    refuse_json(fd, name);
    // Parse failures whose messages lack the name get it in front, with their kind and errno
    // unchanged.
    s->description =
        naming_the_file(name, "", [&] { return parse_container_fd(fd, name, size); });
    return container(std::move(s));
}

const std::string &container::path() const { return state_->path; }

size_t container::tensor_count() const { return state_->description.tensors.size(); }

// Builds a fresh tensor_info from the parsed index on each call. Nothing is cached.
tensor_info container::tensor(size_t position) const {
    const container_index &index = state_->description.tensors;
    if (position >= index.size()) {
        throw error(error_kind::invalid_argument, state_->path + ": tensor position " +
                                                      std::to_string(position) + " out of range");
    }
    const container_index::fields &f = index.tensor_fields(position);
    tensor_info t;
    t.name = std::string(index.name(position));
    t.dtype = index.dtype(position);
    // dims() points at rank() entries, so the shape is copied outermost dimension first. A rank of
    // 0 gives an empty shape.
    t.shape.assign(index.dims(position), index.dims(position) + index.rank(position));
    // For chunked storage the encoding comes from the storage format, not from tensor_flags.
    // byte_shuffled is true as soon as any one chunk carries the shuffle flag.
    if (index.storage_format(position) == storage_chunked_raw_dense) {
        t.encoding = tensor_encoding::chunked;
        const chunk_record *chunks = index.chunks(position);
        t.byte_shuffled = std::any_of(chunks, chunks + index.chunk_count(position),
                                      [](const chunk_record &c) {
                                          return (c.flags & flag_byte_shuffled) != 0;
                                      });
    } else {
        // Every other storage format lands here and is reported by its compressed flag. One that
        // is neither raw dense nor chunked is refused only when decode() reads it.
        t.encoding = (f.tensor_flags & flag_compressed) ? tensor_encoding::zstd : tensor_encoding::raw;
        t.byte_shuffled = (f.tensor_flags & flag_byte_shuffled) != 0;
    }
    t.logical_nbytes = f.logical_nbytes;
    t.stored_nbytes = f.stored_nbytes;
    t.checksum = checksum_name(f.checksum_type);
    return t;
}

tensor_info container::tensor(std::string_view name) const { return tensor(position_of(name)); }

std::vector<tensor_info> container::tensors() const {
    std::vector<tensor_info> out;
    out.reserve(tensor_count());
    for (size_t i = 0; i < tensor_count(); ++i) out.push_back(tensor(i));
    return out;
}

std::optional<size_t> container::find(std::string_view name) const {
    // The index reports a missing name as a negative position.
    int64_t i = state_->description.tensors.find(name);
    if (i < 0) return std::nullopt;
    return static_cast<size_t>(i);
}

size_t container::position_of(std::string_view name) const {
    std::optional<size_t> i = find(name);
    if (!i) {
        throw error(error_kind::not_found,
                    state_->path + ": no tensor named " + std::string(name));
    }
    return *i;
}

std::vector<std::string> container::metadata_keys() const {
    std::vector<std::string> keys;
    for (const auto &entry : state_->description.metadata) {
        // The writers' directory and header CRC-32 keys describe the file rather than the model,
        // so they are left out of the listing. metadata() still finds them by key.
        if (entry.first != key_directory_crc32 && entry.first != key_header_crc32) {
            keys.push_back(entry.first);
        }
    }
    return keys;
}

std::optional<metadata_item> container::metadata(std::string_view key) const {
    const metadata_value *v = find_metadata(state_->description.metadata, key);
    if (v == nullptr) return std::nullopt;
    return metadata_item_builder::build(*v);
}

std::optional<std::string> container::metadata_string(std::string_view key) const {
    const metadata_value *v = find_metadata(state_->description.metadata, key);
    if (v == nullptr || v->type != value_string) return std::nullopt;
    return v->text;
}

std::optional<int64_t> container::metadata_integer(std::string_view key) const {
    const metadata_value *v = find_metadata(state_->description.metadata, key);
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX, such as a u64 of 2^63, gives nullopt rather than wrapping
    // to a negative. Signed values are cast back from their stored bits.
    if (!v->is_signed() && v->bits > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->bits);
}

std::optional<double> container::metadata_number(std::string_view key) const {
    const metadata_value *v = find_metadata(state_->description.metadata, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_float()) return v->real;
    if (!v->is_integer()) return std::nullopt;
    // Integers are converted to the nearest double. For example, a u64 of 2^53 + 1 becomes 2^53.
    return v->is_signed() ? static_cast<double>(static_cast<int64_t>(v->bits))
                          : static_cast<double>(v->bits);
}

uint64_t container::decode(size_t position, uint64_t destination, uint64_t capacity,
                           bool destination_is_device) const {
    // tensor() throws invalid_argument for a position out of range, before the capacity or
    // destination checks run.
    const tensor_info t = tensor(position);
    const state &s = *state_;
    if (capacity < t.logical_nbytes) {
        throw error(error_kind::invalid_argument,
                    s.path + ": tensor " + t.name + " needs " + std::to_string(t.logical_nbytes) +
                        " bytes; the destination holds " + std::to_string(capacity));
    }
    // A null destination is accepted only for a tensor of zero logical bytes.
    if (destination == 0 && t.logical_nbytes != 0) {
        throw error(error_kind::invalid_argument, s.path + ": destination of tensor " + t.name +
                                                      " is null");
    }
    const container_index &index = s.description.tensors;
    const container_index::fields &f = index.tensor_fields(position);
    // Payload offsets in the directory are counted from the end of the header, so header_length is
    // added to them. Chunked decoding receives the same base.
    const uint64_t base = s.description.header_length;
    naming_the_file(s.path, t.name, [&] {
        if (t.encoding == tensor_encoding::chunked) {
            // The chunk records are copied into a vector, which is the form decode_chunks_fd
            // takes.
            std::vector<chunk_record> chunks(index.chunks(position),
                                             index.chunks(position) + index.chunk_count(position));
            decode_chunks_fd(s.fd, s.path, t.name, base, chunks, f.logical_nbytes,
                             f.shuffle_elem_size, destination, destination_is_device);
            return;
        }
        // Only raw dense storage is decoded on this path. Any other non-chunked format is
        // unsupported, and the failure names it.
        if (index.storage_format(position) != storage_raw_dense) {
            throw error(error_kind::unsupported, s.path + ": tensor " + t.name +
                                                     " has storage format " +
                                                     index.storage_format(position) +
                                                     ", which this build cannot decode");
        }
        // The stored checksum bytes are viewed in place, not copied.
        const std::string_view checksum(reinterpret_cast<const char *>(f.checksum.data()),
                                        f.checksum.size());
        stored_payload p = describe_payload(base + f.payload_offset, f.stored_nbytes,
                                            f.logical_nbytes, f.tensor_flags, f.compression_codec,
                                            f.shuffle_elem_size, f.checksum_type, checksum,
                                            tensor_payload_words);
        decode_payload_fd(s.fd, s.path, t.name, p, tensor_payload_words.label, destination,
                          destination_is_device);
    });
    return t.logical_nbytes;
}

uint64_t container::read(size_t position, void *destination, uint64_t capacity) const {
    // The host pointer travels as an integer address, with the device flag false.
    return decode(position, reinterpret_cast<uintptr_t>(destination), capacity, false);
}

uint64_t container::read(std::string_view name, void *destination, uint64_t capacity) const {
    return read(position_of(name), destination, capacity);
}

uint64_t container::read_to_device(size_t position, uint64_t device_address,
                                   uint64_t capacity) const {
    // The hold is taken before decode() and kept as a local until this function returns. This is
    // how the header's promise holds that a runtime load waits for device reads in flight.
    const gpu_runtime_hold runtime = hold_gpu_runtime(state_->path);
    return decode(position, device_address, capacity, true);
}

uint64_t container::read_to_device(std::string_view name, uint64_t device_address,
                                   uint64_t capacity) const {
    return read_to_device(position_of(name), device_address, capacity);
}

}  // namespace zarkload
