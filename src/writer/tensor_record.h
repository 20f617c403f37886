// The fourteen-field description of one tensor and the source of its payload,
// exchanged with Python as a dict keyed by the field names. The encoder turns
// records into records; the container writer turns them into directory
// entries and payload copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/records.h"
#include "format/vocabulary.h"

namespace zarkload {

// One tensor: what the directory says about it, and where its stored bytes
// are to be copied from (src_filename at src_offset).
struct tensor_record : stored_payload_fields {
    std::string name;
    std::string logical_dtype;
    std::string storage_format{storage_raw_dense};
    std::vector<uint64_t> shape;  // in the order callers give it
    uint64_t payload_offset = 0;
    uint64_t logical_nbytes = 0;
    std::string src_filename;
    uint64_t src_offset = 0;
};

}  // namespace zarkload
