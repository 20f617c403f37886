// The entry of zarkload._native, the package's second extension module.
//
// zarkload.cpp keeps a fixed surface; capabilities the package adds on top of
// it are bound here, over the same subsystem code. Like module.cpp, this is
// the binding edge: each function converts its arguments, calls one native
// function and converts the result back.
//
// Both modules link one copy of the core, so the loaded-library tables, the
// switches and the metrics seen here are those zarkload.cpp sees.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <zarkload/version.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/switches.h"
#include "format/binary.h"
#include "format/container_index.h"
#include "format/metadata.h"
#include "format/overlay.h"
#include "format/parser.h"
#include "kvcache/kv_parse.h"
#include "module/container_objects.h"
#include "module/dlpack_capsule.h"
#include "module/payload_bindings.h"
#include "module/writer_objects.h"
#include "payload/payload_digest.h"
#include "payload/payload_reads.h"
#include "runtime/device_memory.h"
#include "runtime/ext_funcs.h"

namespace py = pybind11;
using namespace zarkload;

namespace {

// The position of `name` in the index, or -1; a name that is not a str, or
// cannot be encoded, names no tensor.
int64_t find_name(const container_index &index, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return -1;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    return index.find(std::string_view(text, static_cast<size_t>(size)));
}

size_t checked_position(const container_index &index, int64_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= index.size()) {
        throw py::index_error("tensor position out of range");
    }
    return static_cast<size_t>(i);
}

// (name, file_offset, nbytes, checksum_type, checksum, destination) tuples.
std::vector<payload_read> payload_reads_from(const py::list &items) {
    std::vector<payload_read> reads;
    reads.reserve(items.size());
    for (py::handle item : items) {
        py::tuple t = py::cast<py::tuple>(item);
        if (t.size() != 6) throw py::value_error("read_payloads_fd: each read is a 6-tuple");
        payload_read &r = reads.emplace_back();
        r.name = py::cast<std::string>(t[0]);
        r.file_offset = py::cast<uint64_t>(t[1]);
        r.nbytes = py::cast<uint64_t>(t[2]);
        r.checksum_type = py::cast<uint32_t>(t[3]);
        std::string field = py::cast<std::string>(t[4]);
        if (field.size() != checksum_field_size) {
            throw std::runtime_error("ZARK tensor checksum field must be 32 bytes");
        }
        std::memcpy(r.checksum.data(), field.data(), checksum_field_size);
        r.destination = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(py::cast<uint64_t>(t[5])));
        if (r.destination == nullptr && r.nbytes != 0) {
            throw std::runtime_error("ZARK read destination pointer is null");
        }
    }
    return reads;
}

// Runs a runtime call without the interpreter lock: copies, synchronisation
// and allocations may wait for the device.
template <typename Call>
auto without_gil(Call call) {
    py::gil_scoped_release release;
    return call();
}

// (description or None, missing offset, missing length): None with the bytes
// to load next when the blocks did not hold everything the parse read.
py::tuple parse_blocks(const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> &blocks,
                       uint64_t size, const std::string &path) {
    std::vector<memory_block> memory;
    memory.reserve(blocks.size());
    for (const auto &[offset, address, length] : blocks) {
        const auto *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
        memory.push_back({offset, data, length});
    }
    try {
        container_description parsed = parse_container_blocks(std::move(memory), size, path);
        return py::make_tuple(container_dict(parsed, true), 0, 0);
    } catch (const bytes_not_loaded &missing) {
        return py::make_tuple(py::none(), missing.offset, missing.length);
    }
}

// Raises a core error as the zarkload._errors class of its kind, with the
// message unchanged and the OS error number (or None) as `errno`.
void raise_with_kind(const error &e) {
    py::object errors = py::module_::import("zarkload._errors");
    py::object cls = errors.attr("BY_KIND")[py::str(error_kind_name(e.kind()))];
    py::object errno_value = e.os_error() != 0 ? py::object(py::int_(e.os_error())) : py::none();
    py::dict keywords;
    keywords["errno"] = errno_value;
    // Messages may quote bytes taken from a file; they never stop the raise.
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())), "replace"));
    if (!message) throw py::error_already_set();
    py::object instance = cls(message, **keywords);
    PyErr_SetObject(cls.ptr(), instance.ptr());
}

void raise_shown(const error &e) {
    try {
        raise_with_kind(e);
    } catch (py::error_already_set &failed) {
        failed.restore();
    }
}

}  // namespace

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native helpers of the zarkload package beyond zarkload.cpp.";
    // The package's version is the library's, so the two cannot disagree.
    m.attr("__version__") = version();

    // Local to this module: zarkload.cpp keeps raising RuntimeError for the
    // same errors.
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        if (!thrown) return;
        try {
            if (raise_text_or_type_error(thrown, &raise_shown)) return;
            std::rethrow_exception(thrown);
        } catch (const error &e) {
            try {
                raise_with_kind(e);
            } catch (py::error_already_set &failed) {
                failed.restore();  // the package could not be imported: raise why
            }
        }
    });

    py::class_<container_index>(m, "container_index",
                                "A parsed tensor directory; records are built on request.")
        .def("__len__", &container_index::size)
        .def("find", &find_name, py::arg("name"),
             "Position of the tensor called `name`, or -1.")
        .def("record",
             [](const container_index &index, int64_t i) {
                 return tensor_record_tuple(index, checked_position(index, i));
             },
             py::arg("position"), "The 14-element record tuple of one tensor.")
        .def("names", &tensor_names, "Every tensor name, in directory order.");

    m.def(
        "parse_container_fd",
        [](int32_t fd, const std::string &path, uint64_t size) {
            container_description parsed = parse_container_fd(fd, path, size);
            parsed.tensors.check_texts(path);
            py::dict description = container_dict(parsed, false);
            return py::make_tuple(description, py::cast(std::move(parsed.tensors)));
        },
        py::arg("fd"), py::arg("path"), py::arg("size"),
        "Parses a ZARK container like zarkload.cpp.parse_metadata_fd; returns the description "
        "without \"tensor_records\" and a container_index of the tensor directory.");

    m.def(
        "read_payloads_fd",
        [](int32_t fd, const std::string &path, const py::list &items) {
            std::vector<payload_read> reads = payload_reads_from(items);
            py::gil_scoped_release unlocked;
            read_payloads(fd, path, reads);
        },
        py::arg("fd"), py::arg("path"), py::arg("reads"),
        "Reads (name, file_offset, nbytes, checksum_type, checksum, destination) ranges of fd "
        "straight into their destinations, verifying each checksum over the bytes as they "
        "arrive. Runs without the interpreter lock.");
    m.def(
        "verify_payloads_memory",
        [](const std::string &path, const py::list &items) {
            std::vector<payload_read> ranges = payload_reads_from(items);
            py::gil_scoped_release unlocked;
            verify_payloads(path, ranges);
        },
        py::arg("path"), py::arg("ranges"),
        "Checks the digests of (name, file_offset, nbytes, checksum_type, checksum, address) "
        "ranges whose bytes are in memory at address (a mapping of the file). Runs without "
        "the interpreter lock.");

    // ---- zarkload.cpp's readers of files, raising errors by kind ----
    m.def(
        "parse_metadata_fd",
        [](int32_t fd, const std::string &path, uint64_t size) {
            return container_dict(parse_container_fd(fd, path, size), true);
        },
        py::arg("fd"), py::arg("path"), py::arg("size"));
    m.def(
        "parse_kv_fd",
        [](int32_t fd, const std::string &path, uint64_t size) {
            return kv_dict(parse_kv_fd(fd, path, size));
        },
        py::arg("fd"), py::arg("path"), py::arg("size"));
    m.def("payload_crc32_fd", &payload_crc32_fd, py::arg("fd"), py::arg("path"),
          py::arg("header_length"), py::arg("file_size"));
    m.def("payload_sha256_fd", &bindings::payload_sha256_fd, py::arg("fd"), py::arg("path"),
          py::arg("header_length"), py::arg("file_size"));
    m.def("decode_payload_fd", &bindings::decode_whole_payload_fd<tensor_payload_words>);
    m.def("decode_kv_entry_fd", &bindings::decode_whole_payload_fd<kv_entry_words>);
    m.def("decode_chunks_fd", &bindings::decode_chunks_fd);

    // ---- the process-wide switches, shared with zarkload.cpp ----
    m.def("set_gil_release", &set_gil_release, py::arg("on"));
    m.def("get_gil_release", &get_gil_release);
    m.def("set_debug_log", &set_debug_log, py::arg("on"));

    // ---- the GPU runtime, as loaded by either module ----
    m.def("load_library_functions", &load_library_functions, py::arg("cudart_lib_name") = "");
    m.def("is_cuda_found", &is_cuda_found);
    m.def("is_hip_found", &is_hip_found);
    m.def("select_device", [](int32_t device) { return without_gil([&] { return select_device(device); }); });
    m.def("synchronize_device", [] { return without_gil([] { return synchronize_device(); }); });
    m.def("copy_device_to_host", [](uint64_t dst, uint64_t src, uint64_t length) {
        return without_gil([&] { return copy_device_to_host(dst, src, length); });
    });
    m.def("copy_host_to_device", [](uint64_t dst, uint64_t src, uint64_t length) {
        return without_gil([&] { return copy_host_to_device(dst, src, length); });
    });
    m.def("copy_device_to_device", [](uint64_t dst, uint64_t src, uint64_t length) {
        return without_gil([&] { return copy_device_to_device(dst, src, length); });
    });

    // ---- memory handed out by device loads ----
    py::class_<device_memory, std::shared_ptr<device_memory>>(m, "device_memory")
        .def_static("allocate_device",
                    [](uint64_t size, int32_t device) {
                        return without_gil(
                            [&] { return device_memory::allocate_device(size, device); });
                    })
        .def_static("allocate_host", &device_memory::allocate_host)
        .def_static("allocate_pinned", &device_memory::allocate_pinned)
        .def("release", &device_memory::release)
        .def_property_readonly("address", &device_memory::address)
        .def_property_readonly("size", &device_memory::size)
        .def_property_readonly("device", &device_memory::device)
        .def_property_readonly("released", &device_memory::released);

    m.def(
        "to_dlpack",
        [](std::shared_ptr<device_memory> memory, uint64_t offset, std::vector<int64_t> shape,
           uint8_t code, uint8_t bits, uint16_t lanes, int32_t device_type, int32_t device_id,
           std::optional<std::pair<uint32_t, uint32_t>> version, uint64_t flags) {
            return make_dlpack_capsule({std::move(memory), offset, std::move(shape),
                                        {code, bits, lanes}, device_type, device_id, version,
                                        flags});
        },
        py::arg("memory"), py::arg("offset"), py::arg("shape"), py::arg("code"), py::arg("bits"),
        py::arg("lanes"), py::arg("device_type"), py::arg("device_id"), py::arg("version"),
        py::arg("flags"));

    // ---- containers held in memory (loads from object storage) ----
    m.def("parse_metadata_blocks", &parse_blocks, py::arg("blocks"), py::arg("size"),
          py::arg("path"),
          "Parses a container of `size` bytes from loaded (offset, address, length) blocks. "
          "Returns (description, 0, 0), or (None, offset, length) naming bytes to load first.");
    m.def("decode_payload_memory", &bindings::decode_payload_memory, py::arg("address"),
          py::arg("length"),
          py::arg("path"), py::arg("name"), py::arg("stored_nbytes"), py::arg("logical_nbytes"),
          py::arg("tensor_flags"), py::arg("compression_codec"), py::arg("shuffle_elem_size"),
          py::arg("checksum_type"), py::arg("checksum"), py::arg("destination"),
          py::arg("destination_is_device"),
          "Decodes one stored payload held in memory into its destination.");
    m.def("decode_chunks_memory", &bindings::decode_chunks_memory, py::arg("address"),
          py::arg("length"),
          py::arg("memory_offset"), py::arg("path"), py::arg("name"), py::arg("payload_base"),
          py::arg("chunks"), py::arg("logical_nbytes"), py::arg("shuffle_elem_size"),
          py::arg("destination"), py::arg("destination_is_device"),
          "Decodes a chunked tensor whose stored bytes (file bytes from memory_offset) are "
          "held in memory.");

    // ---- writing containers ----
    m.def("write_container", &write_container_from, py::arg("path"), py::arg("tensors"),
          py::arg("metadata"), py::arg("alignment"), py::arg("segments"), py::arg("moe"),
          py::arg("threads"), py::arg("sync"), py::arg("progress") = py::none());
    // The two metadata writers of zarkload.cpp, storing floats and negative
    // integers as well.
    m.def(
        "append_footer_overlay_file",
        [](const std::string &path, const py::dict &metadata, uint64_t generation) {
            append_overlay(path, metadata, generation, metadata_values::full);
        },
        py::arg("path"), py::arg("metadata"), py::arg("generation"));
    m.def(
        "write_kv_file",
        [](const std::string &path, const py::iterable &entries, const py::dict &metadata,
           uint64_t alignment) {
            write_kv_file_from(path, entries, metadata, alignment, metadata_values::full);
        },
        py::arg("path"), py::arg("entries"), py::arg("metadata"), py::arg("alignment"));
}
