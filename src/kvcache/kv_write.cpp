// Converting entry dicts into one in-memory file image, then writing it.
#include "kvcache/kv_write.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "format/binary.h"
#include "format/metadata.h"
#include "format/unique_fd.h"
#include "format/vocabulary.h"
#include "kvcache/kv_layout.h"
#include "payload/digest.h"

namespace zarkload {
namespace {

// Checksum kind given to an entry that names none.
constexpr uint32_t default_checksum_type = checksum_sha256;
// Largest block of zeros held to write the padding with.
constexpr uint64_t zero_block_size = 16ull << 20;

// Everything the file will hold: header, metadata and directory; the zero
// padding's length; all payloads back to back in entry order.
struct kv_file_image {
    byte_appender head;
    uint64_t pad = 0;
    byte_appender payload;
};

// ---- Reading one entry dict (interpreter lock held) ------------------------

// The value under `key`, or none when the dict lacks it.
py::object find(const py::dict &item, const char *key) {
    py::str name(key);
    PyObject *value = PyDict_GetItemWithError(item.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// The value under a required `key`; a missing one raises KeyError.
py::object require(const py::dict &item, const char *key) {
    return item[key];
}

template <typename T>
T integer_or(const py::dict &item, const char *key, T fallback) {
    py::object value = find(item, key);
    return value ? py::cast<T>(value) : fallback;
}

// str (as UTF-8), bytes or bytearray, viewed in place: `owner` must outlive
// the view and nothing may run Python code on it meanwhile.
std::string_view byte_string(const py::object &owner) {
    return py::cast<std::string_view>(owner);
}

std::vector<uint64_t> read_shape(const py::object &shape) {
    size_t length = py::len(shape);
    if (length > UINT32_MAX) throw std::runtime_error("ZARKKV shape has too many dimensions");
    std::vector<uint64_t> dims;
    dims.reserve(length);
    for (py::handle d : shape) dims.push_back(py::cast<uint64_t>(d));
    if (dims.size() > UINT32_MAX) throw std::runtime_error("ZARKKV shape has too many dimensions");
    return dims;
}

checksum_field computed_checksum(uint32_t checksum_type, std::string_view data) {
    checksum_field field{};
    switch (checksum_type) {
    case checksum_none: break;
    case checksum_crc32: store_u32_le(field.data(), crc32_extend(0, data.data(), data.size())); break;
    case checksum_sha256: {
        sha256_digest digest = sha256_bytes(data.data(), data.size());
        std::copy(digest.begin(), digest.end(), field.begin());
        break;
    }
    default: throw std::runtime_error("unsupported ZARKKV checksum type");
    }
    return field;
}

checksum_field supplied_checksum(const py::object &value, uint32_t checksum_type,
                                 const std::string &path) {
    std::string_view bytes = byte_string(value);
    if (bytes.size() != checksum_field_size) {
        throw std::runtime_error("ZARKKV checksum must be exactly 32 bytes");
    }
    checksum_field field;
    std::memcpy(field.data(), bytes.data(), field.size());
    check_checksum_field(checksum_type, field, path, kv_entry_label);
    return field;
}

[[noreturn]] void reject_non_dict(py::handle item, size_t position) {
    throw py::type_error("write_kv_file: entry at position " + std::to_string(position) +
                         " must be a dict, not " + Py_TYPE(item.ptr())->tp_name);
}

// Converts the item at `position` in the documented order, appending its
// data to the payload buffer as soon as it is known.
kv_entry convert_entry(py::handle handle, size_t position, byte_appender &payload,
                       const std::string &path) {
    if (!PyDict_Check(handle.ptr())) reject_non_dict(handle, position);
    const py::dict item = py::reinterpret_borrow<py::dict>(handle);
    kv_entry e;

    py::object name = find(item, "name");
    e.name = name ? std::string(byte_string(name)) : "kv." + std::to_string(position);
    py::object dtype = require(item, "logical_dtype");
    e.dtype = std::string(byte_string(dtype));

    py::object data_object = require(item, "data");
    std::string_view data = byte_string(data_object);
    e.payload_offset = payload.size();
    payload.put_bytes(data);

    e.shape = read_shape(require(item, "shape"));
    e.logical_nbytes = integer_or<uint64_t>(item, "logical_nbytes", data.size());
    e.stored_nbytes = integer_or<uint64_t>(item, "stored_nbytes", data.size());
    if (e.stored_nbytes != data.size()) {
        throw std::runtime_error("ZARKKV stored_nbytes must match data length");
    }
    e.checksum_type = integer_or<uint32_t>(item, "checksum_type", default_checksum_type);
    // The data view is taken again: converting the values above may have run
    // Python code, and the payload buffer holds the bytes as they were read.
    std::string_view stored(reinterpret_cast<const char *>(payload.data()) + e.payload_offset,
                            e.stored_nbytes);
    py::object checksum = find(item, "checksum");
    e.checksum = checksum ? supplied_checksum(checksum, e.checksum_type, path)
                          : computed_checksum(e.checksum_type, stored);

    e.layer_id = integer_or<uint32_t>(item, "layer_id", 0);
    e.kv_role = integer_or<uint32_t>(item, "kv_role", 0);
    e.sequence_id = integer_or<uint64_t>(item, "sequence_id", 0);
    e.token_start = integer_or<uint64_t>(item, "token_start", 0);
    e.token_count = integer_or<uint64_t>(item, "token_count", 0);
    e.flags = integer_or<uint32_t>(item, "flags", 0);
    e.codec = integer_or<uint32_t>(item, "codec", codec_none);
    e.shuffle_elem_size = integer_or<uint32_t>(item, "shuffle_elem_size", 0);
    return e;
}

kv_file_image build_image(const std::string &path, const py::iterable &entries,
                          const py::dict &metadata, uint64_t alignment) {
    // The items are all taken first: the header counts them.
    py::list items;
    for (py::handle item : entries) items.append(item);

    kv_file_image image;
    image.head.put_bytes(kv_magic, sizeof(kv_magic));
    image.head.put_u32(kv_version);
    image.head.put_u64(items.size());
    image.head.put_u64(static_cast<uint64_t>(PyDict_Size(metadata.ptr())));
    append_metadata_entries(image.head, metadata);
    for (size_t i = 0; i < items.size(); ++i) {
        append_kv_entry(image.head, convert_entry(items[i], i, image.payload, path));
    }
    // A header held in memory is far too short for its padding to overflow.
    kv_padding(image.head.size(), alignment, image.pad);
    return image;
}

// ---- Writing the image (interpreter lock released) -------------------------

void write_zeros(int fd, uint64_t n, const std::string &path) {
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min(n, zero_block_size)));
    while (n > 0) {
        uint64_t piece = std::min<uint64_t>(n, zeros.size());
        write_all(fd, zeros.data(), piece, path);
        n -= piece;
    }
}

void write_image(const std::string &path, const kv_file_image &image) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throw std::runtime_error(path + ": failed to open ZARKKV file for writing");
    write_all(fd.get(), image.head.data(), image.head.size(), path);
    write_zeros(fd.get(), image.pad, path);
    write_all(fd.get(), image.payload.data(), image.payload.size(), path);
    // A failed close can mean buffered bytes never reached the file.
    if (fd.close() != 0 && errno != EINTR) {
        throw std::runtime_error(path + ": failed to write ZARKKV file");
    }
}

}  // namespace

void write_kv_file(const std::string &path, const py::iterable &entries, const py::dict &metadata,
                   uint64_t alignment) {
    if (alignment == 0) throw std::runtime_error("ZARKKV alignment must be non-zero");
    kv_file_image image = build_image(path, entries, metadata, alignment);
    py::gil_scoped_release unlocked;
    write_image(path, image);
}

}  // namespace zarkload
