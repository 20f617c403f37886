// The module entry and the binding table.
//
// This is the only file that includes pybind11's module machinery. Each
// binding converts its arguments, calls one native function and converts the
// result back; registration follows the module's documented order, which is
// also the order of the names in the module's attribute dictionary.
#include <pybind11/pybind11.h>

#include "format/overlay.h"
#include "format/parser.h"
#include "kvcache/kv_parse.h"
#include "kvcache/kv_write.h"
#include "module/switches.h"
#include "payload/chunk_decoder.h"
#include "payload/payload_decoder.h"
#include "payload/payload_digest.h"
#include "runtime/ext_funcs.h"
#include "writer/container_writer.h"
#include "writer/tensor_encoder.h"

namespace py = pybind11;
using namespace zarkload;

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
    m.def("parse_kv_fd", &parse_kv_fd);
    m.def("encode_file_tensors", &encode_file_tensors);
    m.def("write_file", &write_file);
    m.def("write_kv_file", &write_kv_file);
    m.def("append_footer_overlay_file", &append_footer_overlay_file);
    m.def("payload_crc32_fd", &payload_crc32_fd);
    m.def("payload_sha256_fd", &payload_sha256_fd);
    m.def("decode_payload_fd", &decode_payload_fd);
    m.def("decode_kv_entry_fd", &decode_kv_entry_fd);
    m.def("decode_chunks_fd", &decode_chunks_fd);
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
