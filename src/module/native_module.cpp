// The entry of zarkload._native, the package's second extension module.
//
// zarkload.cpp keeps a fixed surface; capabilities the package adds on top of
// it are bound here, over the same subsystem code. Like module.cpp, this is
// the binding edge: each function converts its arguments, calls one native
// function and converts the result back.
#include <pybind11/pybind11.h>

#include "format/metadata.h"
#include "format/overlay.h"
#include "kvcache/kv_write.h"
#include "writer/streaming_writer.h"

namespace py = pybind11;
using namespace zarkload;

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native helpers of the zarkload package beyond zarkload.cpp.";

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
