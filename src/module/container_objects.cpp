// Building the parse results' Python objects and reading metadata dicts.
#include "module/container_objects.h"

#include <pybind11/stl.h>

#include <cstring>
#include <vector>

#include "base/error.h"
#include "module/py_objects.h"

namespace zarkload {
namespace {

// A dict whose keys are fixed for every record of one kind, interned once.
class record_dict_maker {
public:
    // Each key is interned once, so every dict this maker builds shares the same key objects.
    explicit record_dict_maker(const std::vector<const char *> &keys) {
        for (const char *k : keys) keys_.push_back(steal_checked(PyUnicode_InternFromString(k)));
    }
    // `values` holds one object per key, in key order.
    py::dict make(const py::object *values) const {
        py::dict d;
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (PyDict_SetItem(d.ptr(), keys_[i].ptr(), values[i].ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return d;
    }

private:
    std::vector<py::object> keys_;
};

// A tuple of already-created objects, each reference handed over.
py::tuple tuple_of(std::initializer_list<py::object> items) {
    // PyTuple_SET_ITEM steals a reference. inc_ref gives the tuple its own reference, while the
    // initializer list still releases the one it holds.
    py::tuple tuple = py::reinterpret_steal<py::tuple>(
        steal_checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))).release());
    Py_ssize_t i = 0;
    for (const py::object &o : items) PyTuple_SET_ITEM(tuple.ptr(), i++, o.inc_ref().ptr());
    return tuple;
}

py::tuple chunk_tuple(const chunk_record &c) {
    // Field order: tensor id, chunk id, logical offset and size, payload offset, stored size,
    // codec, flags, checksum type, checksum bytes.
    return tuple_of({py_u64(c.tensor_id), py_u64(c.chunk_id), py_u64(c.logical_offset),
                     py_u64(c.logical_size), py_u64(c.payload_offset), py_u64(c.stored_size),
                     py_u64(c.codec), py_u64(c.flags), py_u64(c.checksum_type),
                     py_bytes(c.checksum.data(), c.checksum.size())});
}

py::object scalar_object(const metadata_value &v) {
    // Signed values reinterpret the stored bits as int64, so all-ones bits become -1. Unsigned
    // values go through py_u64.
    if (v.is_integer()) {
        return v.is_signed() ? steal_checked(PyLong_FromLongLong(static_cast<int64_t>(v.bits)))
                             : py_u64(v.bits);
    }
    if (v.is_float()) return steal_checked(PyFloat_FromDouble(v.real));
    // Any non-zero bits give True.
    if (v.type == value_bool) return py::bool_(v.bits != 0);
    // Every type not matched above is converted as text.
    return py_utf8(v.text);
}

// One array still being converted: its source value, its Python list (owned by its parent list or
// by root), and the index of the next item to fill.
struct list_frame {
    const metadata_value *array;
    PyObject *list;
    size_t next;
};

// Arrays of arrays are converted with an explicit stack, as they were read.
py::object value_object(const metadata_value &v) {
    // An explicit stack keeps deep nesting off the C++ call stack. For [1,[2,3]], root is filled
    // with 1, then the inner list is placed in root and pushed, filled with 2 and 3, and popped,
    // and finally root's frame is popped.
    if (v.type != value_array) return scalar_object(v);
    py::object root = steal_checked(PyList_New(static_cast<Py_ssize_t>(v.items.size())));
    std::vector<list_frame> stack{{&v, root.ptr(), 0}};
    while (!stack.empty()) {
        list_frame &top = stack.back();
        if (top.next == top.array->items.size()) {
            stack.pop_back();
            continue;
        }
        const metadata_value &item = top.array->items[top.next];
        const Py_ssize_t at = static_cast<Py_ssize_t>(top.next++);
        if (item.type != value_array) {
            PyList_SET_ITEM(top.list, at, scalar_object(item).release().ptr());
            continue;
        }
        PyObject *inner = steal_checked(PyList_New(static_cast<Py_ssize_t>(item.items.size())))
                              .release()
                              .ptr();
        // The parent list takes ownership of the inner list at once, so the frame's pointer is
        // borrowed. top is not used after the push_back below, which may reallocate the stack.
        PyList_SET_ITEM(top.list, at, inner);
        stack.push_back({&item, inner, 0});
    }
    return root;
}

py::dict overlay_dict(const footer_overlay &o) {
    py::dict d;
    d["present"] = py::bool_(o.present);
    d["generation"] = py_u64(o.generation);
    d["overlay_offset"] = py_u64(o.overlay_offset);
    d["overlay_size"] = py_u64(o.overlay_size);
    d["base_size"] = py_u64(o.base_size);
    // An absent overlay reports empty bytes instead of its checksum array.
    d["checksum"] = o.present ? py::bytes(reinterpret_cast<const char *>(o.checksum.data()),
                                          o.checksum.size())
                              : py::bytes();
    return d;
}

py::list segment_list(const std::vector<segment_record> &segments) {
    // Built on the first call and reused afterwards. The value array below must follow this key
    // order.
    static const record_dict_maker maker{
        {"segment_id", "kind", "priority", "flags", "layer_start", "layer_end", "expert_start",
         "expert_end", "payload_offset", "payload_size", "first_tensor_id", "tensor_count",
         "prefetch_group", "device_hint", "cache_policy"}};
    py::list out;
    for (const segment_record &s : segments) {
        const py::object values[] = {
            py_u64(s.segment_id),     py_u64(s.kind),           py_u64(s.priority),
            py_u64(s.flags),          py_u64(s.layer_start),    py_u64(s.layer_end),
            py_u64(s.expert_start),   py_u64(s.expert_end),     py_u64(s.payload_offset),
            py_u64(s.payload_size),   py_u64(s.first_tensor_id), py_u64(s.tensor_count),
            py_u64(s.prefetch_group), py_u64(s.device_hint),    py_u64(s.cache_policy)};
        out.append(maker.make(values));
    }
    return out;
}

// The dicts leave out the reserved field and add the tensor's name.
py::list moe_list(const std::vector<moe_record> &moe, const container_index &index) {
    // The tensor's name is looked up in the index by the record's tensor_id.
    static const record_dict_maker maker{{"tensor_id", "tensor_name", "layer_id", "expert_id",
                                          "expert_role", "segment_id", "prefetch_group",
                                          "cache_policy"}};
    py::list out;
    for (const moe_record &m : moe) {
        const py::object values[] = {
            py_u64(m.tensor_id),   py_utf8(index.name(m.tensor_id)), py_u64(m.layer_id),
            py_u64(m.expert_id),   py_u64(m.expert_role),            py_u64(m.segment_id),
            py_u64(m.prefetch_group), py_u64(m.cache_policy)};
        out.append(maker.make(values));
    }
    return out;
}

// The list is created at full size, and every slot is filled before it is returned.
py::list tensor_record_list(const container_index &index) {
    py::list records = py::reinterpret_steal<py::list>(
        steal_checked(PyList_New(static_cast<Py_ssize_t>(index.size()))).release());
    for (size_t i = 0; i < index.size(); ++i) {
        PyList_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i),
                        tensor_record_tuple(index, i).release().ptr());
    }
    return records;
}

// An object of the kind a metadata value of type `held` becomes, for the
// cast error of using it where a `wanted` value is read.
py::object sample_of(const metadata_type_error &e) {
    // -1 makes the uint64 conversion fail on a negative value. Types up to value_i64 become int,
    // and a type not matched below becomes a list.
    if (e.negative) return py::int_(-1);
    const uint32_t held = e.held();
    if (held <= value_i64) return py::int_(0);
    if (held == value_f32 || held == value_f64) return py::float_(0.0);
    if (held == value_bool) return py::bool_(true);
    if (held == value_string) return py::str("");
    return py::list();
}

// pybind11's own message for the failed conversion the parsers once made.
std::string cast_error_text(const metadata_type_error &e) {
    // The sample is cast only to capture pybind11's cast_error message. If the cast somehow
    // succeeds, the error's own text is used instead.
    py::object sample = sample_of(e);
    try {
        if (std::strcmp(e.wanted(), "string") == 0) {
            (void)py::cast<std::string>(sample);
        } else {
            (void)py::cast<uint64_t>(sample);
        }
    } catch (const py::cast_error &cast) {
        return cast.what();
    }
    return e.what();
}

}  // namespace

// Keys are inserted in list order. If a key appears twice, the later value replaces the earlier
// one in the dict.
py::dict metadata_dict(const metadata_list &entries) {
    py::dict d;
    for (const auto &[key, value] : entries) {
        py::object k = py_utf8(key);
        py::object v = value_object(value);
        if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
    }
    return d;
}

py::tuple tensor_record_tuple(const container_index &index, size_t i) {
    const uint32_t rank = index.rank(i);
    const uint64_t *dims = index.dims(i);
    py::list shape = py::reinterpret_steal<py::list>(steal_checked(PyList_New(rank)).release());
    for (uint32_t k = 0; k < rank; ++k) {
        PyList_SET_ITEM(shape.ptr(), k, py_u64(dims[k]).release().ptr());
    }
    const uint32_t chunk_count = index.chunk_count(i);
    const chunk_record *chunks = index.chunks(i);
    py::list chunk_list = py::reinterpret_steal<py::list>(
        steal_checked(PyList_New(chunk_count)).release());
    for (uint32_t k = 0; k < chunk_count; ++k) {
        PyList_SET_ITEM(chunk_list.ptr(), k, chunk_tuple(chunks[k]).release().ptr());
    }
    const container_index::fields &f = index.tensor_fields(i);
    // A 14-item record: name, id, dtype, shape, payload offset, logical and stored sizes, flags,
    // codec, shuffle size, checksum type, checksum, storage format, chunk tuples.
    return tuple_of({py_utf8(index.name(i)), py_u64(i), py_utf8(index.dtype(i)), shape,
                     py_u64(f.payload_offset), py_u64(f.logical_nbytes), py_u64(f.stored_nbytes),
                     py_u64(f.tensor_flags), py_u64(f.compression_codec),
                     py_u64(f.shuffle_elem_size), py_u64(f.checksum_type),
                     py_bytes(f.checksum.data(), f.checksum.size()),
                     py_utf8(index.storage_format(i)), chunk_list});
}

py::list tensor_names(const container_index &index) {
    py::list out = py::reinterpret_steal<py::list>(
        steal_checked(PyList_New(static_cast<Py_ssize_t>(index.size()))).release());
    for (size_t i = 0; i < index.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        py_utf8(index.name(i)).release().ptr());
    }
    return out;
}

// When with_records is false, the "tensor_records" key is left out entirely, not set to an empty
// list.
py::dict container_dict(const container_description &d, bool with_records) {
    py::dict result;
    result["version"] = py::int_(d.version);
    result["metadata"] = metadata_dict(d.metadata);
    if (with_records) result["tensor_records"] = tensor_record_list(d.tensors);
    result["segments"] = segment_list(d.segments);
    result["moe_experts"] = moe_list(d.moe_experts, d.tensors);
    result["header_length"] = py_u64(d.header_length);
    result["payload_end"] = py_u64(d.payload_end);
    result["footer_overlay"] = overlay_dict(d.overlay);
    return result;
}

// entry_id is the entry's position in d.entries, which is file order.
py::dict kv_dict(const kv_description &d) {
    static const record_dict_maker maker{
        {"entry_id", "name", "layer_id", "kv_role", "sequence_id", "token_start",
         "token_count", "shape", "dtype", "payload_offset", "logical_nbytes", "stored_nbytes",
         "flags", "codec", "shuffle_elem_size", "checksum_type", "checksum"}};
    py::list entries;
    for (size_t id = 0; id < d.entries.size(); ++id) {
        const kv_entry &e = d.entries[id];
        py::list shape(e.shape.size());
        for (size_t i = 0; i < e.shape.size(); ++i) shape[i] = py::int_(e.shape[i]);
        const py::object values[] = {
            py::int_(id),          py_utf8(e.name),         py::int_(e.layer_id),
            py::int_(e.kv_role),   py::int_(e.sequence_id), py::int_(e.token_start),
            py::int_(e.token_count), shape,                 py_utf8(e.dtype),
            py::int_(e.payload_offset), py::int_(e.logical_nbytes), py::int_(e.stored_nbytes),
            py::int_(e.flags),     py::int_(e.codec),       py::int_(e.shuffle_elem_size),
            py::int_(e.checksum_type),
            py_bytes(e.checksum.data(), e.checksum.size())};
        entries.append(maker.make(values));
    }
    py::dict result;
    result["version"] = py::int_(d.version);
    result["metadata"] = metadata_dict(d.metadata);
    result["entries"] = entries;
    result["payload_offset"] = py::int_(d.payload_offset);
    return result;
}

// The generation check and the dict conversion run while the interpreter lock is held, because the
// conversion reads Python objects. Only the file append runs with the lock released.
void append_overlay(const std::string &path, const py::dict &metadata, uint64_t generation,
                    metadata_values values) {
    check_overlay_generation(generation);
    metadata_list entries = metadata_from_dict(metadata, values);
    py::gil_scoped_release unlocked;
    append_footer_overlay_file(path, entries, generation);
}

// Returns true once a Python error has been set, either directly or through raise_error. It
// returns false for any other exception, leaving that exception to the caller.
bool raise_text_or_type_error(std::exception_ptr thrown, void (*raise_error)(const error &)) {
    try {
        std::rethrow_exception(thrown);
    } catch (const text_not_utf8 &e) {
        const std::string &bytes = e.bytes();
        // Decoding the invalid bytes again makes Python set its own UnicodeDecodeError, and that
        // error is left as the one raised.
        if (e.how() == text_not_utf8::presentation::decoding_error) {
            PyObject *text = PyUnicode_DecodeUTF8(bytes.data(),
                                                  static_cast<Py_ssize_t>(bytes.size()), nullptr);
            if (text != nullptr) {  // cannot happen: the core found the bytes invalid
                Py_DECREF(text);
                PyErr_SetString(PyExc_UnicodeError, e.what());
            }
            return true;
        }
        // backslashreplace turns each invalid byte into an escape, and repr quotes the result
        // after the error's prefix.
        py::object text = steal_checked(PyUnicode_DecodeUTF8(
            bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
        raise_error(error(e.kind(), e.prefix() + py::repr(text).cast<std::string>()));
        return true;
    } catch (const metadata_type_error &e) {
        // The message is pybind11's cast error text followed by the error's suffix.
        raise_error(error(e.kind(), cast_error_text(e) + e.suffix));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace zarkload
