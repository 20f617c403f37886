// The compact tensor directory and the Python objects built from it on demand.
#include "format/container_index.h"

#include <algorithm>
#include <stdexcept>

#include "base/error.h"
#include "format/py_objects.h"

namespace zarkload {
namespace {

// A tuple of already-created objects, each reference handed over.
py::tuple tuple_of(std::initializer_list<py::object> items) {
    py::tuple tuple = py::reinterpret_steal<py::tuple>(
        steal_checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))).release());
    Py_ssize_t i = 0;
    for (const py::object &o : items) PyTuple_SET_ITEM(tuple.ptr(), i++, o.inc_ref().ptr());
    return tuple;
}

py::tuple chunk_tuple(const chunk_record &c) {
    return tuple_of({py_u64(c.tensor_id), py_u64(c.chunk_id), py_u64(c.logical_offset),
                     py_u64(c.logical_size), py_u64(c.payload_offset), py_u64(c.stored_size),
                     py_u64(c.codec), py_u64(c.flags), py_u64(c.checksum_type),
                     py_bytes(c.checksum.data(), c.checksum.size())});
}

// A text from a file shown in a message: its bytes with the ones that do not
// decode escaped.
std::string shown_text(std::string_view bytes) {
    py::object text = steal_checked(PyUnicode_DecodeUTF8(
        bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
    return py::repr(text).cast<std::string>();
}

bool decodes(std::string_view bytes) {
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; })) {
        return true;
    }
    PyObject *text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(text);
    return true;
}

}  // namespace

uint32_t container_index::text_id(std::string_view text) {
    // Neighbouring entries mostly share their dtype and storage format.
    if (!entries_.empty()) {
        const entry &last = entries_.back();
        if (texts_[last.dtype] == text) return last.dtype;
        if (texts_[last.storage_format] == text) return last.storage_format;
    }
    auto found = text_ids_.find(text);
    if (found != text_ids_.end()) return found->second;
    uint32_t id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(text);
    text_ids_.emplace(std::string(text), id);
    return id;
}

void container_index::add(std::string_view name, std::string_view dtype,
                          std::string_view storage_format, const uint64_t *dims, uint32_t rank,
                          const fields &f, const std::vector<chunk_record> &chunks) {
    entry e;
    e.name_offset = names_.size();
    e.name_size = static_cast<uint32_t>(name.size());
    e.dims_offset = dims_.size();
    e.rank = rank;
    e.chunks_offset = chunks_.size();
    e.chunk_count = static_cast<uint32_t>(chunks.size());
    e.dtype = text_id(dtype);
    e.storage_format = text_id(storage_format);
    e.f = f;
    names_.append(name);
    dims_.insert(dims_.end(), dims, dims + rank);
    chunks_.insert(chunks_.end(), chunks.begin(), chunks.end());
    entries_.push_back(e);
}

void container_index::finish(std::vector<uint32_t> by_name) { by_name_ = std::move(by_name); }

std::string_view container_index::name(size_t i) const {
    const entry &e = entries_[i];
    return std::string_view(names_).substr(e.name_offset, e.name_size);
}

int64_t container_index::find(std::string_view wanted) const {
    auto it = std::lower_bound(by_name_.begin(), by_name_.end(), wanted,
                               [this](uint32_t i, std::string_view n) { return name(i) < n; });
    if (it == by_name_.end() || name(*it) != wanted) return -1;
    return *it;
}

py::tuple container_index::record(size_t i) const {
    const entry &e = entries_[i];
    py::list shape = py::reinterpret_steal<py::list>(steal_checked(PyList_New(e.rank)).release());
    for (uint32_t k = 0; k < e.rank; ++k) {
        PyList_SET_ITEM(shape.ptr(), k, py_u64(dims_[e.dims_offset + k]).release().ptr());
    }
    py::list chunks = py::reinterpret_steal<py::list>(
        steal_checked(PyList_New(e.chunk_count)).release());
    for (uint32_t k = 0; k < e.chunk_count; ++k) {
        PyList_SET_ITEM(chunks.ptr(), k, chunk_tuple(chunks_[e.chunks_offset + k]).release().ptr());
    }
    const fields &f = e.f;
    return tuple_of({py_utf8(name(i)), py_u64(i), py_utf8(texts_[e.dtype]), shape,
                     py_u64(f.payload_offset), py_u64(f.logical_nbytes), py_u64(f.stored_nbytes),
                     py_u64(f.tensor_flags), py_u64(f.compression_codec),
                     py_u64(f.shuffle_elem_size), py_u64(f.checksum_type),
                     py_bytes(f.checksum.data(), f.checksum.size()),
                     py_utf8(texts_[e.storage_format]), chunks});
}

py::list container_index::names() const {
    py::list out = py::reinterpret_steal<py::list>(
        steal_checked(PyList_New(static_cast<Py_ssize_t>(size()))).release());
    for (size_t i = 0; i < size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py_utf8(name(i)).release().ptr());
    }
    return out;
}

void container_index::check_texts(const std::string &path) const {
    for (size_t i = 0; i < size(); ++i) {
        if (!decodes(name(i))) {
            throw error(error_kind::corrupt, path + ": tensor name is not valid UTF-8: " +
                                     shown_text(name(i)));
        }
    }
    for (const std::string &text : texts_) {
        if (!decodes(text)) {
            throw error(error_kind::corrupt, path + ": storage format is not valid UTF-8: " +
                                     shown_text(text));
        }
    }
}

}  // namespace zarkload
