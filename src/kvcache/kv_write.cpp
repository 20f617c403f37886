// Converting entry dicts into one in-memory file image, then writing it.
#include "kvcache/kv_write.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/binary.h"
#include "format/metadata.h"
#include "format/metadata_objects.h"
#include "format/record_fields.h"
#include "base/unique_fd.h"
#include "format/vocabulary.h"
#include "kvcache/kv_layout.h"
#include "payload/digest.h"

namespace zarkload {
namespace {

// Checksum kind given to an entry that names none.
constexpr uint32_t default_checksum_type = checksum_sha256;

// Everything the file will hold: header, metadata and directory; the zero
// padding's length; all payloads back to back in entry order.
struct kv_file_image {
    byte_appender head;
    uint64_t pad = 0;
    byte_appender payload;
};

// ---- Reading one entry dict (interpreter lock held) ------------------------

// str (as UTF-8), bytes or bytearray, viewed in place: `owner` must outlive
// the view and nothing may run Python code on it meanwhile.
std::string_view byte_string(const py::object &owner) {
    return py::cast<std::string_view>(owner);
}

// The length is taken first so that an unsized value fails as such; the
// dimensions are then collected as the iteration yields them.
std::vector<uint64_t> read_shape(const py::object &shape) {
    constexpr const char *too_long = "ZARKKV shape has too many dimensions";
    if (py::len(shape) > UINT32_MAX) throw error(error_kind::invalid_argument, too_long);
    std::vector<uint64_t> dims;
    for (py::handle d : shape) dims.push_back(py::cast<uint64_t>(d));
    if (dims.size() > UINT32_MAX) throw error(error_kind::invalid_argument, too_long);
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
    default: throw error(error_kind::unsupported, "unsupported ZARKKV checksum type");
    }
    return field;
}

checksum_field supplied_checksum(std::string_view bytes, uint32_t checksum_type,
                                 const std::string &path) {
    if (bytes.size() != checksum_field_size) {
        throw error(error_kind::invalid_argument, "ZARKKV checksum must be exactly 32 bytes");
    }
    checksum_field field;
    std::memcpy(field.data(), bytes.data(), field.size());
    check_checksum_field(checksum_type, field, path, kv_entry_label);
    return field;
}

// Converts the item at `position` in the documented order, appending its
// data to the payload buffer as soon as it is known.
kv_entry convert_entry(py::handle element, size_t position, byte_appender &payload,
                       const std::string &path) {
    const py::dict item = require_dict(element, "write_kv_file", "entries", position);
    kv_entry e;
    e.name = optional_field<std::string>(item, "name", "kv." + std::to_string(position));
    e.dtype = field<std::string>(item, "logical_dtype");

    py::object data_object = item["data"];
    std::string_view data = byte_string(data_object);
    e.payload_offset = payload.size();
    payload.put_bytes(data);

    e.shape = read_shape(item["shape"]);
    e.logical_nbytes = optional_field<uint64_t>(item, "logical_nbytes", data.size());
    e.stored_nbytes = optional_field<uint64_t>(item, "stored_nbytes", data.size());
    if (e.stored_nbytes != data.size()) {
        throw error(error_kind::invalid_argument, "ZARKKV stored_nbytes must match data length");
    }
    e.checksum_type = optional_field<uint32_t>(item, "checksum_type", default_checksum_type);
    // The checksum is taken over the payload buffer: converting the values
    // above may have run Python code that changed a bytearray's contents.
    std::string_view stored(reinterpret_cast<const char *>(payload.data()) + e.payload_offset,
                            e.stored_nbytes);
    e.checksum = item.contains("checksum")
                     ? supplied_checksum(field<std::string>(item, "checksum"), e.checksum_type, path)
                     : computed_checksum(e.checksum_type, stored);

    e.layer_id = optional_field<uint32_t>(item, "layer_id", 0);
    e.kv_role = optional_field<uint32_t>(item, "kv_role", 0);
    e.sequence_id = optional_field<uint64_t>(item, "sequence_id", 0);
    e.token_start = optional_field<uint64_t>(item, "token_start", 0);
    e.token_count = optional_field<uint64_t>(item, "token_count", 0);
    e.flags = optional_field<uint32_t>(item, "flags", 0);
    e.codec = optional_field<uint32_t>(item, "codec", codec_none);
    e.shuffle_elem_size = optional_field<uint32_t>(item, "shuffle_elem_size", 0);
    return e;
}

// The payload bytes the items will most likely bring, read without running
// any Python code or raising: a size hint only, so that the payload buffer
// is allocated once instead of being copied as it grows.
size_t expected_payload_size(const py::list &items) {
    const py::str data_key("data");
    size_t total = 0;
    for (py::handle item : items) {
        if (!PyDict_Check(item.ptr())) continue;
        PyObject *data = PyDict_GetItemWithError(item.ptr(), data_key.ptr());
        if (data == nullptr) {
            PyErr_Clear();
        } else if (PyBytes_Check(data)) {
            total += static_cast<size_t>(PyBytes_GET_SIZE(data));
        } else if (PyByteArray_Check(data)) {
            total += static_cast<size_t>(PyByteArray_GET_SIZE(data));
        }
    }
    return total;
}

kv_file_image build_image(const std::string &path, const py::iterable &entries,
                          const py::dict &metadata, uint64_t alignment,
                          metadata_values values) {
    // The items are all taken first: the header counts them.
    py::list items;
    for (py::handle item : entries) items.append(item);

    kv_file_image image;
    image.head.put_bytes(kv_magic, sizeof(kv_magic));
    image.head.put_u32(kv_version);
    image.head.put_u64(items.size());
    image.head.put_u64(static_cast<uint64_t>(PyDict_Size(metadata.ptr())));
    append_metadata_entries(image.head, metadata_from_dict(metadata, values));
    image.payload.bytes().reserve(expected_payload_size(items));
    for (size_t i = 0; i < items.size(); ++i) {
        append_kv_entry(image.head, convert_entry(items[i], i, image.payload, path));
    }
    // A header held in memory is far too short for its padding to overflow.
    kv_padding(image.head.size(), alignment, image.pad);
    return image;
}

// ---- Writing the image (interpreter lock released) -------------------------

void write_image(const std::string &path, const kv_file_image &image) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throw_os_error(path + ": failed to open ZARKKV file for writing", errno);
    write_all(fd.get(), image.head.data(), image.head.size(), path, kv_file_kind);
    write_zeros(fd.get(), image.pad, path, kv_file_kind);
    write_all(fd.get(), image.payload.data(), image.payload.size(), path, kv_file_kind);
    // A failed close can mean buffered bytes never reached the file.
    if (fd.close() != 0 && errno != EINTR) throw_write_failure(path, kv_file_kind, errno);
}

}  // namespace

void write_kv_file(const std::string &path, const py::iterable &entries, const py::dict &metadata,
                   uint64_t alignment) {
    write_kv_file_values(path, entries, metadata, alignment, metadata_values::legacy);
}

void write_kv_file_values(const std::string &path, const py::iterable &entries,
                          const py::dict &metadata, uint64_t alignment, metadata_values values) {
    if (alignment == 0) {
        throw error(error_kind::invalid_argument, "ZARKKV alignment must be non-zero");
    }
    kv_file_image image = build_image(path, entries, metadata, alignment, values);
    py::gil_scoped_release unlocked;
    write_image(path, image);
}

}  // namespace zarkload
