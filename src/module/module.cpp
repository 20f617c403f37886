// The module entry and the binding table.
//
// This is the only file that includes pybind11's module machinery. Each
// binding converts its arguments, calls one native function and converts the
// result back; registration follows the module's documented order, which is
// also the order of the names in the module's attribute dictionary.
#include <pybind11/pybind11.h>

#include "base/switches.h"
#include "format/overlay.h"
#include "format/parser.h"
#include "kvcache/kv_parse.h"
#include "module/container_objects.h"
#include "module/payload_bindings.h"
#include "module/writer_objects.h"
#include "payload/payload_digest.h"
#include "runtime/device_buffer.h"
#include "runtime/device_queries.h"
#include "runtime/driver.h"
#include "runtime/ext_funcs.h"
#include "runtime/gds_file_reader.h"
#include "runtime/nogds_file_reader.h"
#include "signing/signature.h"

namespace py = pybind11;
using namespace zarkload;

namespace {

// The result dict, keys in the order callers see them; the policy error key
// exists only when the policy check failed.
py::dict signature_report_dict(const signature_report& r) {
    py::dict d;
    d["trusted"] = r.trusted;
    d["chain_trusted"] = r.chain_trusted;
    d["certificate_policy_valid"] = r.certificate_policy_valid;
    d["signature_valid"] = r.signature_valid;
    d["risk"] = r.risk;
    d["subject"] = r.subject;
    d["issuer"] = r.issuer;
    d["not_before"] = r.not_before;
    d["not_after"] = r.not_after;
    d["chain_error"] = r.chain_error;
    d["signature_error"] = r.signature_error;
    if (r.certificate_policy_error) d["certificate_policy_error"] = *r.certificate_policy_error;
    return d;
}

// Runs a reader call without the GIL when the release switch is on at the
// moment of the call. The GIL is held again before the result is converted,
// also when the call throws.
template <typename Call>
auto with_gil_switch(Call call) {
    if (!get_gil_release()) return call();
    py::gil_scoped_release release;
    return call();
}

// A copy of host memory as a new bytes object. A length Python cannot
// allocate raises the binding layer's "Could not allocate bytes object!", with
// the interpreter's own MemoryError cleared rather than left pending under it.
py::bytes read_buffer(uint64_t address, uint64_t length) {
    PyObject *copy = nullptr;
    if (length <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        copy = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(address),
                                         static_cast<Py_ssize_t>(length));
    }
    if (copy == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Could not allocate bytes object!");
    }
    return py::reinterpret_steal<py::bytes>(copy);
}

void raise_runtime_error(const error &e) { PyErr_SetString(PyExc_RuntimeError, e.what()); }

}  // namespace

// PYBIND11_MODULE checks the interpreter version ("3.12" not followed by a
// digit) and sets up multi-phase initialisation with create and exec slots.
PYBIND11_MODULE(cpp, m, py::multiple_interpreters::not_supported()) {
    init_gil_release_from_env();
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        if (thrown && raise_text_or_type_error(thrown, &raise_runtime_error)) return;
        std::rethrow_exception(thrown);
    });

    // ---- functions, in registration order ----
    m.def("is_cuda_found", &is_cuda_found);
    m.def("is_hip_found", &is_hip_found);
    m.def("is_cufile_found", &is_cufile_found);
    m.def("cufile_version", &cufile_version);
    m.def("set_debug_log", &set_debug_log);
    m.def("get_alignment_size", &get_alignment_size);
    m.def("is_gds_supported", &is_gds_supported);
    m.def("init_gds", &init_gds);
    m.def("close_gds", &close_gds);
    m.def("get_device_pci_bus", &get_device_pci_bus);
    m.def("set_numa_node", &set_numa_node);
    m.def("read_buffer", &read_buffer);
    m.def("parse_metadata_fd", [](int32_t fd, const std::string &path, uint64_t size) {
        return container_dict(parse_container_fd(fd, path, size), true);
    });
    m.def("parse_metadata_buffer", [](uint64_t address, uint64_t length, const std::string &path) {
        const auto *data = reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
        return container_dict(parse_container_buffer(data, length, path), true);
    });
    m.def("parse_kv_fd", [](int32_t fd, const std::string &path, uint64_t size) {
        return kv_dict(parse_kv_fd(fd, path, size));
    });
    m.def("encode_file_tensors", &encode_file_tensors_from);
    m.def("write_file", &write_file_from);
    m.def("write_kv_file", [](const std::string &path, const py::iterable &entries,
                              const py::dict &metadata, uint64_t alignment) {
        write_kv_file_from(path, entries, metadata, alignment, metadata_values::legacy);
    });
    m.def("append_footer_overlay_file",
          [](const std::string &path, const py::dict &metadata, uint64_t generation) {
              append_overlay(path, metadata, generation, metadata_values::legacy);
          });
    m.def("payload_crc32_fd", &payload_crc32_fd);
    m.def("payload_sha256_fd", &bindings::payload_sha256_fd);
    m.def("verify_x509_signature",
          [](const std::string& leaf_pem, const std::string& intermediate_pem,
             const std::string& root_pem, const py::bytes& data, const py::bytes& signature,
             const std::string& algorithm) {
              return signature_report_dict(verify_x509_signature(
                  leaf_pem, intermediate_pem, root_pem, bindings::bytes_view(data),
                  bindings::bytes_view(signature),
                  algorithm));
          });
    m.def("decode_payload_fd", &bindings::decode_whole_payload_fd<tensor_payload_words>);
    m.def("decode_kv_entry_fd", &bindings::decode_whole_payload_fd<kv_entry_words>);
    m.def("decode_chunks_fd", &bindings::decode_chunks_fd);
    m.def("cpu_malloc", &cpu_malloc);
    m.def("cpu_free", &cpu_free);
    m.def("gpu_malloc", &gpu_malloc);
    m.def("gpu_free", &gpu_free);
    m.def("load_library_functions", &load_library_functions, py::arg("cudart_lib_name") = "");
    m.def("memcpy_h2d_async", &memcpy_h2d_async);
    m.def("get_cpp_metrics", &get_cpp_metrics);
    m.def("set_gil_release", &set_gil_release);
    m.def("get_gil_release", &get_gil_release);

    // ---- classes, in registration order ----
    py::class_<gds_device_buffer>(m, "gds_device_buffer")
        .def(py::init<uint64_t, uint64_t, bool>())
        .def("cufile_register", &gds_device_buffer::cufile_register)
        .def("cufile_deregister", &gds_device_buffer::cufile_deregister)
        .def("memmove", &gds_device_buffer::memmove)
        .def("get_base_address", &gds_device_buffer::get_base_address)
        .def("get_length", &gds_device_buffer::get_length);

    py::class_<nogds_file_reader>(m, "nogds_file_reader")
        .def(py::init<bool, uint64_t, int32_t, bool, int32_t>())
        .def("submit_read",
             [](nogds_file_reader &r, int32_t fd, const gds_device_buffer &dst, int64_t offset,
                int64_t length, uint64_t ptr_off) {
                 return with_gil_switch(
                     [&] { return r.submit_read(fd, dst, offset, length, ptr_off); });
             })
        .def("wait_read", [](nogds_file_reader &r, int32_t thread_id) {
            return with_gil_switch([&] { return r.wait_read(thread_id); });
        });

    py::class_<gds_file_handle>(m, "gds_file_handle")
        .def(py::init<const std::string &, bool, bool>());

    py::class_<gds_file_reader>(m, "gds_file_reader")
        .def(py::init<int32_t, bool, int32_t>())
        .def("submit_read",
             [](gds_file_reader &r, const gds_file_handle &fh, const gds_device_buffer &dst,
                uint64_t offset, uint64_t length, uint64_t ptr_off, uint64_t file_length) {
                 return with_gil_switch(
                     [&] { return r.submit_read(fh, dst, offset, length, ptr_off, file_length); });
             })
        .def("wait_read", [](gds_file_reader &r, int32_t thread_id) {
            return with_gil_switch([&] { return r.wait_read(thread_id); });
        });

    py::class_<cpp_metrics>(m, "cpp_metrics")
        .def(py::init<>())
        .def_readwrite("bounce_buffer_bytes", &cpp_metrics::bounce_buffer_bytes);
}
