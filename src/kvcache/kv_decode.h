// Decoding one ZARKKV entry's payload into host or device memory.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zarkload {

namespace py = pybind11;

// As decode_payload_fd, for one ZARKKV entry: `file_offset` is the file's data
// start plus the entry's payload_offset, `name` the entry's name.
void decode_kv_entry_fd(int32_t fd, const std::string &path, const std::string &name,
                        uint64_t file_offset, uint64_t stored_nbytes, uint64_t logical_nbytes,
                        uint32_t tensor_flags, uint32_t compression_codec,
                        uint32_t shuffle_elem_size, uint32_t checksum_type,
                        const py::bytes &checksum, uint64_t destination,
                        bool destination_is_device);

}  // namespace zarkload
