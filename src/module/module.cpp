// The module entry and the binding table.
//
// This is the only file that includes pybind11's module machinery. Each
// binding converts its arguments, calls one native function and converts the
// result back; registration follows the module's documented order, which is
// also the order of the names in the module's attribute dictionary.
#include <pybind11/pybind11.h>

#include "format/overlay.h"
#include "format/parser.h"
#include "module/switches.h"
#include "payload/payload_digest.h"
#include "runtime/ext_funcs.h"
#include "signing/signature.h"

namespace py = pybind11;
using namespace zarkload;

namespace {

// The bytes of a Python bytes object, valid while the object lives and the
// GIL is held.
std::string_view bytes_view(const py::bytes& bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                            static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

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

}  // namespace

// PYBIND11_MODULE checks the interpreter version ("3.12" not followed by a
// digit) and sets up multi-phase initialisation with create and exec slots.
PYBIND11_MODULE(cpp, m, py::multiple_interpreters::not_supported()) {
    init_gil_release_from_env();

    // ---- functions, in registration order ----
    m.def("is_cuda_found", &is_cuda_found);
    m.def("is_hip_found", &is_hip_found);
    m.def("set_debug_log", &set_debug_log);
    m.def("parse_metadata_fd", &parse_metadata_fd);
    m.def("parse_metadata_buffer", &parse_metadata_buffer);
    m.def("append_footer_overlay_file", &append_footer_overlay_file);
    m.def("payload_crc32_fd", &payload_crc32_fd);
    m.def("payload_sha256_fd", &payload_sha256_fd);
    m.def("verify_x509_signature",
          [](const std::string& leaf_pem, const std::string& intermediate_pem,
             const std::string& root_pem, const py::bytes& data, const py::bytes& signature,
             const std::string& algorithm) {
              return signature_report_dict(verify_x509_signature(
                  leaf_pem, intermediate_pem, root_pem, bytes_view(data), bytes_view(signature),
                  algorithm));
          });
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
    py::class_<cpp_metrics>(m, "cpp_metrics")
        .def(py::init<>())
        .def_readwrite("bounce_buffer_bytes", &cpp_metrics::bounce_buffer_bytes);
}
