// The C++ writing API: payloads encoded as tensors are added, the container
// assembled with the writers' directory encoding, written to a partial file,
// checked by the parser and renamed into place.
#include <zarkload/writer.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "base/checksum.h"
#include "base/unique_fd.h"
#include "format/binary.h"
#include "format/container.h"
#include "format/metadata.h"
#include "format/parser.h"
#include "format/vocabulary.h"
#include "writer/directory.h"
#include "writer/payload_encoder.h"
#include "writer/tensor_record.h"

namespace zarkload {

namespace {

// A tensor waiting for finish: its directory record, complete except for payload_offset, and its
// payload bytes as encoded, compressed or not.
struct pending_tensor {
    tensor_record record;
    std::vector<uint8_t> stored;
};

// Keys that describe the container's layout: the writer sets them.
bool reserved_key(const std::string &key) {
    // key_alignment is reserved as well as the "zark." prefix because finish writes it itself. The
    // compare is false for keys shorter than five characters, so a key of just "zark" is allowed.
    return key == key_alignment || key.compare(0, 5, "zark.") == 0;
}

// Maps the public checksum choice onto the code stored in the record; any value other than crc32
// or sha256 becomes checksum_none.
uint32_t checksum_code(checksum_kind kind) {
    switch (kind) {
    case checksum_kind::crc32: return checksum_crc32;
    case checksum_kind::sha256: return checksum_sha256;
    default: return checksum_none;
    }
}

// The partial file beside `path` the container is written to first, named as
// the package names its partial files (".<name>~<tag>~<random>.zkpart"), so
// that `zarkload clean` finds one a killed program left behind.
std::string partial_path(const std::string &path) {
    // Example: "out/model.zark" gives dir "out/" and name "model.zark", and the result is
    // "out/.model.zark~" plus eight hex digits, "~", eight random hex digits and ".zkpart". A bare
    // name gives dir "", so the partial file goes into the current directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static constexpr char hex[] = "0123456789abcdef";
    const sha256_digest tag = sha256_bytes(name.data(), name.size());
    // Only the first 24 characters of the name appear in the partial file's name. The tag is taken
    // from the whole name, so names that share those 24 characters still get different tags.
    std::string out = dir + "." + name.substr(0, 24) + "~";
    for (int i = 0; i < 4; ++i) {
        out += hex[tag[i] >> 4];
        out += hex[tag[i] & 15];
    }
    out += "~";
    // The random digits make each call's name differ. O_EXCL in finish then refuses a name that
    // already exists instead of writing into it.
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    for (int i = 0; i < 8; ++i) out += hex[digit(random)];
    return out + ".zkpart";
}

// Removes the partial file unless it was renamed into place.
class partial_file {
public:
    explicit partial_file(std::string path) : path_(std::move(path)) {}
    // Runs on every throw out of finish once the partial path has been chosen, including when the
    // open failed and no file exists; unlink's result is ignored.
    ~partial_file() {
        if (!kept_) ::unlink(path_.c_str());
    }
    void keep() { kept_ = true; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

// Kept behind a pointer, so the defaulted noexcept moves only move the pointer. names mirrors the
// names in tensors for the duplicate check. spent is set at the start of finish, so a finish that
// throws also leaves the writer finished.
struct writer::state {
    std::string path;
    uint64_t alignment;
    metadata_list metadata;
    std::vector<pending_tensor> tensors;
    std::set<std::string, std::less<>> names;
    payload_encoder encoder;
    bool spent = false;

    void require_open() const {
        if (spent) throw error(error_kind::invalid_argument, path + ": the writer has finished");
    }

    // Setting a key again replaces its value in place, so the key keeps its first position in the
    // metadata order.
    void set(const std::string &key, metadata_value value) {
        require_open();
        if (reserved_key(key)) {
            throw error(error_kind::invalid_argument,
                        path + ": metadata key " + key + " is set by the writer");
        }
        if (metadata_value *held = find_metadata(metadata, key)) {
            *held = std::move(value);
        } else {
            metadata.emplace_back(key, std::move(value));
        }
    }
};

writer::writer(std::string path, uint64_t alignment) : state_(std::make_unique<state>()) {
    if (alignment == 0) {
        throw error(error_kind::invalid_argument, path + ": ZARK alignment must be non-zero");
    }
    state_->path = std::move(path);
    state_->alignment = alignment;
}

writer::writer(writer &&) noexcept = default;
writer &writer::operator=(writer &&) noexcept = default;
writer::~writer() = default;

void writer::set_string(const std::string &key, const std::string &value) {
    state_->set(key, metadata_value::string(value));
}
void writer::set_integer(const std::string &key, int64_t value) {
    // Non-negative values are stored unsigned: set_integer(k, 5) and set_unsigned(k, 5) store the
    // same value, and only negative values are stored signed.
    state_->set(key, value < 0 ? metadata_value::signed_int(value)
                               : metadata_value::unsigned_int(static_cast<uint64_t>(value)));
}
void writer::set_unsigned(const std::string &key, uint64_t value) {
    state_->set(key, metadata_value::unsigned_int(value));
}
void writer::set_number(const std::string &key, double value) {
    state_->set(key, metadata_value::floating(value));
}
void writer::set_bool(const std::string &key, bool value) {
    state_->set(key, metadata_value::boolean(value));
}

void writer::add_tensor(const std::string &name, const std::string &dtype,
                        const std::vector<uint64_t> &shape, const void *data, uint64_t nbytes,
                        compression codec, int level, checksum_kind checksum) {
    state &s = *state_;
    s.require_open();
    const std::string what = s.path + ": tensor " + name;
    // A null pointer is accepted when nbytes is zero.
    if (data == nullptr && nbytes != 0) throw error(error_kind::invalid_argument, what + ": data is null");
    uint64_t expected;
    try {
        expected = tensor_nbytes(dtype, shape);
    } catch (const error &e) {
        // A dtype or shape the reader would call corrupt is the caller's
        // argument here; the message names no file.
        throw error(error_kind::invalid_argument, what + ": " + e.what());
    }
    if (expected != nbytes) {
        throw error(error_kind::invalid_argument, what + ": dtype and shape make " +
                                                      std::to_string(expected) + " bytes, not " +
                                                      std::to_string(nbytes));
    }
    // The duplicate check runs after the size checks and before encoding. A rejected tensor never
    // reaches the encoder and leaves names and tensors unchanged.
    if (s.names.count(name) != 0) {
        throw error(error_kind::invalid_argument, s.path + ": duplicate tensor name: " + name);
    }
    encode_options options;
    options.compress = codec == compression::zstd;
    options.level = level;
    options.checksum_type = checksum_code(checksum);
    // The stored size, flags, codec and checksum below are all taken from the encoding, not from
    // options, so the record describes the bytes actually kept.
    encoded_payload p = s.encoder.encode(static_cast<const uint8_t *>(data), nbytes, options);

    pending_tensor t;
    t.record.name = name;
    t.record.logical_dtype = dtype;
    t.record.shape = shape;
    t.record.logical_nbytes = nbytes;
    t.record.stored_nbytes = p.size;
    t.record.tensor_flags = p.flags;
    t.record.compression_codec = p.codec;
    t.record.checksum_type = p.checksum_type;
    t.record.checksum = p.checksum;
    t.stored.assign(p.bytes, p.bytes + p.size);
    s.tensors.push_back(std::move(t));
    // The name is inserted only after push_back has succeeded, which keeps names and tensors in
    // step.
    s.names.insert(name);
}

// Builds the file in this order: fixed header, metadata entries, header checksums, directory
// entries, zero padding, then the payloads in the order they were added. Payload offsets count
// from the end of the header; stored sizes 100 and 40 give offsets 0 and 100, and 140 payload
// bytes in all.
void writer::finish() {
    state &s = *state_;
    s.require_open();
    // spent is set before anything can throw, so a failed finish cannot be retried on the same
    // writer.
    s.spent = true;

    // A copy, so the alignment entry never lands in s.metadata.
    metadata_list metadata = s.metadata;
    if (s.alignment != default_alignment) {
        metadata.emplace_back(key_alignment, metadata_value::unsigned_int(s.alignment));
    }
    byte_appender header;
    // The entry count given up front includes header_checksum_entries as well as the caller's
    // metadata.
    append_fixed_header(header, s.tensors.size(), metadata.size() + header_checksum_entries);
    append_metadata_entries(header, metadata);
    append_header_checksums(header);
    // The size after the header checksums, before any directory entry is appended; seal_header
    // receives it once the directory is in place.
    const uint64_t metadata_end = header.size();
    uint64_t offset = 0;
    for (pending_tensor &t : s.tensors) {
        t.record.payload_offset = offset;
        offset += t.record.stored_nbytes;
        append_directory_entry(header, t.record);
    }
    seal_header(header.bytes(), metadata_end);
    // The padding zeros count toward header.size(), which the parse below adds to offset as the
    // expected file size.
    header.put_zeros(padding_for(header.size(), s.alignment));

    partial_file partial(partial_path(s.path));
    // O_RDWR rather than write-only, because parse_container_fd reads back through this same
    // descriptor. O_EXCL refuses a file that already exists.
    unique_fd fd(::open(partial.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) throw_os_error(partial.path() + ": failed to create ZARK file", errno);
    write_all(fd.get(), header.data(), header.size(), s.path, zark_container_kind);
    for (const pending_tensor &t : s.tensors) {
        write_all(fd.get(), t.stored.data(), t.stored.size(), s.path, zark_container_kind);
    }
    // The fsync comes before the check and the rename, so the bytes that are checked and renamed
    // have already been flushed.
    if (::fsync(fd.get()) != 0) throw_write_failure(s.path, zark_container_kind, errno);

    // The reader's own checks over the bytes as written: a record they
    // refuse is refused here, in their words, before the file takes the
    // container's name.
    try {
        // The expected size is the header and padding plus the sum of every stored payload.
        parse_container_fd(fd.get(), s.path, header.size() + offset).tensors.check_texts(s.path);
    } catch (const error &e) {
        // Only corrupt errors become invalid_argument; io and other kinds propagate unchanged.
        if (e.kind() != error_kind::corrupt) throw;
        throw error(error_kind::invalid_argument, e.what());
    }
    // close's result is checked: a write error reported only at close fails finish, and the
    // partial file is removed.
    if (fd.close() != 0) throw_write_failure(s.path, zark_container_kind, errno);
    if (::rename(partial.path().c_str(), s.path.c_str()) != 0) {
        throw_os_error(s.path + ": failed to rename the written ZARK file into place", errno);
    }
    // keep is called only after the rename succeeds. On every earlier throw the destructor unlinks
    // the partial file.
    partial.keep();
}

}  // namespace zarkload
