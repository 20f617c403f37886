// Reading the writers' record dicts, one field at a time in a fixed order, so
// the first fault of a record is the one reported.
#include "module/writer_objects.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/binary.h"
#include "format/vocabulary.h"
#include "kvcache/kv_layout.h"
#include "kvcache/kv_write.h"
#include "module/metadata_objects.h"
#include "module/record_fields.h"
#include "writer/container_writer.h"
#include "writer/streaming_writer.h"
#include "writer/tensor_encoder.h"
#include "writer/tensor_record.h"

namespace zarkload {
namespace {

// ---- Tensor encoder records ---------------------------------------------------

tensor_record read_input(const py::dict &d) {
    tensor_record r;
    r.name = field<std::string>(d, "name");
    r.logical_dtype = field<std::string>(d, "logical_dtype");
    r.storage_format = optional_field<std::string>(d, "storage_format", r.storage_format);
    r.shape = field<std::vector<uint64_t>>(d, "shape");
    r.logical_nbytes = field<uint64_t>(d, "logical_nbytes");
    // Required for symmetry with write_file's records; the value is recomputed.
    field<uint64_t>(d, "stored_nbytes");
    r.src_filename = field<std::string>(d, "src_filename");
    r.src_offset = field<uint64_t>(d, "src_offset");
    return r;
}

std::vector<tensor_record> read_inputs(const py::list &tensors) {
    std::vector<tensor_record> records;
    records.reserve(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        py::dict d = require_dict(tensors[i], "encode_file_tensors", "tensors", i);
        records.push_back(read_input(d));
    }
    return records;
}

py::dict output_record(const tensor_record &r, const py::str &path) {
    py::list shape;
    for (uint64_t d : r.shape) shape.append(py::int_(d));
    py::dict out;
    out["name"] = r.name;
    out["shape"] = shape;
    out["logical_dtype"] = r.logical_dtype;
    out["storage_format"] = r.storage_format;
    out["payload_offset"] = py::int_(r.payload_offset);
    out["logical_nbytes"] = py::int_(r.logical_nbytes);
    out["stored_nbytes"] = py::int_(r.stored_nbytes);
    out["tensor_flags"] = py::int_(r.tensor_flags);
    out["compression_codec"] = py::int_(r.compression_codec);
    out["shuffle_elem_size"] = py::int_(r.shuffle_elem_size);
    out["src_filename"] = path;
    out["src_offset"] = py::int_(r.src_offset);
    return out;
}

// ---- Container writer records -------------------------------------------------

checksum_field read_checksum(const py::dict &d) {
    checksum_field checksum{};
    if (!d.contains("checksum")) return checksum;
    std::string bytes = field<std::string>(d, "checksum");
    if (bytes.size() != checksum_field_size) {
        throw error(error_kind::invalid_argument, "ZARK tensor checksum must be exactly 32 bytes");
    }
    std::memcpy(checksum.data(), bytes.data(), checksum_field_size);
    return checksum;
}

// The keys are read in this order, so the first fault of a record is the one
// reported.
tensor_record read_record(const py::dict &d, const std::string &path) {
    tensor_record r;
    r.name = field<std::string>(d, "name");
    r.logical_dtype = field<std::string>(d, "logical_dtype");
    r.storage_format = optional_field<std::string>(d, "storage_format", r.storage_format);
    r.shape = field<std::vector<uint64_t>>(d, "shape");
    r.payload_offset = field<uint64_t>(d, "payload_offset");
    r.logical_nbytes = d.contains("logical_nbytes") ? field<uint64_t>(d, "logical_nbytes")
                                                    : tensor_nbytes(r.logical_dtype, r.shape);
    check_logical_nbytes(r);
    r.stored_nbytes = optional_field<uint64_t>(d, "stored_nbytes", r.logical_nbytes);
    r.tensor_flags = optional_field<uint32_t>(d, "tensor_flags", 0);
    r.compression_codec = optional_field<uint32_t>(d, "compression_codec", codec_none);
    r.shuffle_elem_size = optional_field<uint32_t>(d, "shuffle_elem_size", 0);
    r.checksum_type = optional_field<uint32_t>(d, "checksum_type", checksum_none);
    r.checksum = read_checksum(d);
    check_checksum_field(r.checksum_type, r.checksum, path, "tensor " + r.name);
    r.src_filename = field<std::string>(d, "src_filename");
    r.src_offset = field<uint64_t>(d, "src_offset");
    return r;
}

// ---- ZARKKV entries ------------------------------------------------------------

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
    e.checksum_type = optional_field<uint32_t>(item, "checksum_type", kv_default_checksum_type);
    // The checksum is taken over the payload buffer: converting the values
    // above may have run Python code that changed a bytearray's contents.
    std::string_view stored(reinterpret_cast<const char *>(payload.data()) + e.payload_offset,
                            e.stored_nbytes);
    e.checksum = item.contains("checksum")
                     ? kv_supplied_checksum(field<std::string>(item, "checksum"), e.checksum_type, path)
                     : kv_computed_checksum(e.checksum_type, stored);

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

// ---- Streaming writer arguments ---------------------------------------------

// A buffer exported by a Python object, held for the whole call. REQUIRES:
// destroyed with the interpreter lock held.
class held_buffer {
public:
    held_buffer(py::handle object, const std::string &name) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            throw py::type_error("write_container: data of tensor " + name +
                                 " must be a C-contiguous buffer");
        }
    }
    ~held_buffer() { PyBuffer_Release(&view_); }
    held_buffer(const held_buffer &) = delete;
    held_buffer &operator=(const held_buffer &) = delete;

    const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
    uint64_t size() const { return static_cast<uint64_t>(view_.len); }

private:
    Py_buffer view_{};
};

// "source": (fd, offset), with an optional "source_name" to call the file by
// in errors.
void read_file_source_field(tensor_input &t, const py::dict &d) {
    py::handle source = py::handle(d)["source"];
    const std::string shape_error =
        "write_container: source of tensor " + t.record.name + " must be a pair (fd, offset) of "
        "non-negative integers";
    if (!(py::isinstance<py::tuple>(source) || py::isinstance<py::list>(source)) ||
        py::len(source) != 2) {
        throw py::type_error(shape_error);
    }
    py::sequence pair = py::reinterpret_borrow<py::sequence>(source);
    file_source &f = t.source;
    try {
        f.fd = pair[0].cast<int>();
        f.offset = pair[1].cast<uint64_t>();
    } catch (const py::cast_error &) {
        throw py::type_error(shape_error);
    }
    f.label = d.contains("source_name") ? field<std::string>(d, "source_name")
                                        : "descriptor " + std::to_string(f.fd);
    t.from_file = true;
}

storage_request read_storage(const py::dict &d) {
    storage_request s;
    s.codec = optional_field<uint32_t>(d, "codec", s.codec);
    s.level = optional_field<int32_t>(d, "level", s.level);
    s.min_ratio = optional_field<double>(d, "min_ratio", s.min_ratio);
    s.shuffle = optional_field<uint32_t>(d, "shuffle", s.shuffle);
    s.frame_checksum = optional_field<bool>(d, "frame_checksum", s.frame_checksum);
    s.checksum_type = optional_field<uint32_t>(d, "checksum_type", s.checksum_type);
    s.chunk_size = optional_field<uint64_t>(d, "chunk_size", s.chunk_size);
    return s;
}

tensor_input read_tensor(const py::dict &d, std::vector<std::unique_ptr<held_buffer>> &buffers) {
    tensor_input t;
    tensor_record &r = t.record;
    r.name = field<std::string>(d, "name");
    r.logical_dtype = field<std::string>(d, "logical_dtype");
    r.shape = field<std::vector<uint64_t>>(d, "shape");
    // An unknown dtype or a size past 2^64 is reported before the bytes.
    r.logical_nbytes = tensor_nbytes(r.logical_dtype, r.shape);
    const bool has_data = d.contains("data"), has_source = d.contains("source");
    if (has_data == has_source) {
        throw py::type_error("write_container: tensor " + r.name +
                             " needs exactly one of data and source");
    }
    if (has_source) {
        read_file_source_field(t, d);
    } else {
        buffers.push_back(std::make_unique<held_buffer>(py::handle(d)["data"], r.name));
        t.data = buffers.back()->data();
        t.data_size = buffers.back()->size();
    }
    t.storage = read_storage(d);
    return t;
}

segment_record read_segment(const py::dict &d) {
    segment_record s;
    s.segment_id = field<uint32_t>(d, "segment_id");
    s.first_tensor_id = field<uint32_t>(d, "first_tensor_id");
    s.tensor_count = field<uint32_t>(d, "tensor_count");
    s.kind = optional_field<uint32_t>(d, "kind", 0);
    s.priority = optional_field<uint32_t>(d, "priority", 0);
    s.flags = optional_field<uint32_t>(d, "flags", 0);
    s.layer_start = optional_field<uint32_t>(d, "layer_start", 0);
    s.layer_end = optional_field<uint32_t>(d, "layer_end", s.layer_start);
    s.expert_start = optional_field<uint32_t>(d, "expert_start", 0);
    s.expert_end = optional_field<uint32_t>(d, "expert_end", s.expert_start);
    s.prefetch_group = optional_field<uint32_t>(d, "prefetch_group", 0);
    s.device_hint = optional_field<uint32_t>(d, "device_hint", 0);
    s.cache_policy = optional_field<uint32_t>(d, "cache_policy", 0);
    return s;
}

moe_record read_moe(const py::dict &d) {
    moe_record m;
    m.tensor_id = field<uint32_t>(d, "tensor_id");
    m.layer_id = field<uint32_t>(d, "layer_id");
    m.expert_id = field<uint32_t>(d, "expert_id");
    m.expert_role = optional_field<uint32_t>(d, "expert_role", 0);
    m.segment_id = optional_field<uint32_t>(d, "segment_id", no_segment);
    m.prefetch_group = optional_field<uint32_t>(d, "prefetch_group", 0);
    m.cache_policy = optional_field<uint32_t>(d, "cache_policy", 0);
    return m;
}

py::dict written_summary(const written_container &written) {
    py::list tensors;
    for (const written_tensor &t : written.tensors) {
        const tensor_record &r = t.record;
        py::dict d;
        d["name"] = r.name;
        d["storage_format"] = r.storage_format;
        d["payload_offset"] = py::int_(r.payload_offset);
        d["logical_nbytes"] = py::int_(r.logical_nbytes);
        d["stored_nbytes"] = py::int_(r.stored_nbytes);
        d["payloads"] = py::int_(t.payloads);
        d["compressed_payloads"] = py::int_(t.compressed_payloads);
        d["shuffle_elem_size"] = py::int_(r.shuffle_elem_size);
        d["checksum_type"] = py::int_(t.checksum_type);
        tensors.append(d);
    }
    py::dict result;
    result["header_length"] = py::int_(written.header_length);
    result["tensors"] = tensors;
    return result;
}

}  // namespace

py::list encode_file_tensors_from(const std::string &path, const py::list &tensors,
                                  uint32_t codec, int32_t level, double min_ratio) {
    check_encode_options(codec, min_ratio);
    // Built first, so a path that is not valid text fails before any file work.
    py::str encoded_path(path);
    std::vector<tensor_record> records = read_inputs(tensors);
    {
        py::gil_scoped_release unlocked;
        encode_file_tensors(path, records, codec, level, min_ratio);
    }
    py::list result;
    for (const tensor_record &r : records) result.append(output_record(r, encoded_path));
    return result;
}

void write_file_from(const std::string &path, const py::list &tensors, const py::dict &metadata,
                     uint64_t alignment) {
    check_write_alignment(alignment);
    // A snapshot fixes the count written in the header even if reading a
    // record runs Python code that changes the list.
    std::vector<py::object> elements;
    for (py::handle element : tensors) {
        elements.push_back(py::reinterpret_borrow<py::object>(element));
    }
    const metadata_list entries = metadata_from_dict(metadata, metadata_values::legacy);
    std::vector<tensor_record> records;
    records.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        records.push_back(read_record(require_dict(elements[i], "write_file", "tensors", i), path));
    }
    elements.clear();

    py::gil_scoped_release unlocked;
    write_file(path, records, entries, alignment);
}

void write_kv_file_from(const std::string &path, const py::iterable &entries,
                        const py::dict &metadata, uint64_t alignment, metadata_values values) {
    check_kv_alignment(alignment);
    // The items are all taken first: the header counts them.
    py::list items;
    for (py::handle item : entries) items.append(item);
    const metadata_list stored_metadata = metadata_from_dict(metadata, values);
    byte_appender payload;
    payload.bytes().reserve(expected_payload_size(items));
    std::vector<kv_entry> converted;
    converted.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        converted.push_back(convert_entry(items[i], i, payload, path));
    }
    py::gil_scoped_release unlocked;
    write_kv_file(path, stored_metadata, converted, payload, alignment);
}

py::dict write_container_from(const std::string &path, const py::list &tensors,
                              const py::dict &metadata, uint64_t alignment,
                              const py::list &segments, const py::list &moe, uint32_t threads,
                              bool sync, const py::object &progress) {
    streaming_writer writer(path, alignment, threads, sync);
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("write_container: progress must be callable or None");
    }
    // The exported buffers are released after the lock is taken back.
    std::vector<std::unique_ptr<held_buffer>> buffers;
    for (size_t i = 0; i < tensors.size(); ++i) {
        py::dict d = require_dict(tensors[i], "write_container", "tensors", i);
        writer.add_tensor(read_tensor(d, buffers));
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        writer.add_segment(read_segment(require_dict(segments[i], "write_container", "segments", i)));
    }
    const bool has_n_experts = metadata.contains(key_moe_n_experts);
    const uint64_t n_experts =
        has_n_experts ? py::cast<uint64_t>(metadata[key_moe_n_experts]) : 0;
    for (size_t i = 0; i < moe.size(); ++i) {
        writer.add_moe(read_moe(require_dict(moe[i], "write_container", "moe", i)),
                       has_n_experts ? &n_experts : nullptr);
    }
    writer.set_metadata(metadata_from_dict(metadata, metadata_values::full));

    write_progress told;
    if (!progress.is_none()) {
        told = [&progress](uint64_t start, uint64_t end) {
            py::gil_scoped_acquire locked;
            progress(start, end);
        };
    }
    written_container written;
    {
        py::gil_scoped_release unlocked;
        written = writer.write(told);
    }
    return written_summary(written);
}

}  // namespace zarkload
