// The entry of zarkload._native, the package's second extension module.
//
// zarkload.cpp keeps a fixed surface; capabilities the package adds on top of
// it are bound here, over the same subsystem code. Like module.cpp, this is
// the binding edge: each function converts its arguments, calls one native
// function and converts the result back.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "format/binary.h"
#include "format/parser.h"
#include "payload/chunk_decoder.h"
#include "payload/payload_decoder.h"

namespace py = pybind11;

namespace {

// (description or None, missing offset, missing length): None with the bytes
// to load next when the blocks did not hold everything the parse read.
py::tuple parse_metadata_blocks(const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> &blocks,
                                uint64_t size, const std::string &path) {
    std::vector<zarkload::memory_block> memory;
    memory.reserve(blocks.size());
    for (const auto &[offset, address, length] : blocks) {
        const auto *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
        memory.push_back({offset, data, length});
    }
    try {
        return py::make_tuple(zarkload::parse_metadata_blocks(std::move(memory), size, path), 0,
                              0);
    } catch (const zarkload::bytes_not_loaded &missing) {
        return py::make_tuple(py::none(), missing.offset, missing.length);
    }
}

}  // namespace

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native helpers of the zarkload package beyond zarkload.cpp.";

    m.def("parse_metadata_blocks", &parse_metadata_blocks, py::arg("blocks"), py::arg("size"),
          py::arg("path"),
          "Parses a container of `size` bytes from loaded (offset, address, length) blocks. "
          "Returns (description, 0, 0), or (None, offset, length) naming bytes to load first.");
    m.def("decode_payload_memory", &zarkload::decode_payload_memory, py::arg("address"),
          py::arg("length"), py::arg("path"), py::arg("name"), py::arg("stored_nbytes"),
          py::arg("logical_nbytes"), py::arg("tensor_flags"), py::arg("compression_codec"),
          py::arg("shuffle_elem_size"), py::arg("checksum_type"), py::arg("checksum"),
          py::arg("destination"), py::arg("destination_is_device"),
          "Decodes one stored payload held in memory into its destination.");
    m.def("decode_chunks_memory", &zarkload::decode_chunks_memory, py::arg("address"),
          py::arg("length"), py::arg("memory_offset"), py::arg("path"), py::arg("name"),
          py::arg("payload_base"), py::arg("chunks"), py::arg("logical_nbytes"),
          py::arg("shuffle_elem_size"), py::arg("destination"),
          py::arg("destination_is_device"),
          "Decodes a chunked tensor whose stored bytes (file bytes from memory_offset) are "
          "held in memory.");
}
