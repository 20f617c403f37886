// The entry of zarkload._native, the package's second extension module.
//
// zarkload.cpp keeps a fixed surface; capabilities the package adds on top of
// it are bound here, over the same subsystem code. Like module.cpp, this is
// the binding edge: each function converts its arguments, calls one native
// function and converts the result back.
//
// This module has its own copy of the loaded-library tables: the device
// functions below work only after this module's load_library_functions ran.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/dlpack_capsule.h"
#include "runtime/device_memory.h"
#include "runtime/ext_funcs.h"

#include "format/metadata.h"
#include "format/overlay.h"
#include "kvcache/kv_write.h"
#include "writer/streaming_writer.h"

namespace py = pybind11;
using namespace zarkload;

namespace {

// Runs a runtime call without the interpreter lock: copies, synchronisation
// and allocations may wait for the device.
template <typename Call>
auto without_gil(Call call) {
    py::gil_scoped_release release;
    return call();
}

}  // namespace

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native helpers of the zarkload package beyond zarkload.cpp.";

    // ---- the GPU runtime, as loaded into this module's tables ----
    m.def("load_library_functions", &load_library_functions, py::arg("cudart_lib_name") = "");
    m.def("is_cuda_found", &is_cuda_found);
    m.def("is_hip_found", &is_hip_found);
    m.def("select_device", [](int32_t device) { return without_gil([&] { return select_device(device); }); });
    m.def("synchronize_device", [] { return without_gil([] { return synchronize_device(); }); });
    m.def("copy_device_to_host", [](uint64_t dst, uint64_t src, uint64_t length) {
        return without_gil([&] { return copy_device_to_host(dst, src, length); });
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

    // ---- writing containers ----
    m.def("write_container", &write_container, py::arg("path"), py::arg("tensors"),
          py::arg("metadata"), py::arg("alignment"), py::arg("segments"), py::arg("moe"),
          py::arg("threads"), py::arg("sync"));
    // The two metadata writers of zarkload.cpp, storing floats and negative
    // integers as well.
    m.def(
        "append_footer_overlay_file",
        [](const std::string &path, const py::dict &metadata, uint64_t generation) {
            append_footer_overlay_values(path, metadata, generation, metadata_values::full);
        },
        py::arg("path"), py::arg("metadata"), py::arg("generation"));
    m.def(
        "write_kv_file",
        [](const std::string &path, const py::iterable &entries, const py::dict &metadata,
           uint64_t alignment) {
            write_kv_file_values(path, entries, metadata, alignment, metadata_values::full);
        },
        py::arg("path"), py::arg("entries"), py::arg("metadata"), py::arg("alignment"));
}
