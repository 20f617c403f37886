// DLPack capsules over device_memory: the hand-over of a tensor's memory to
// another array library (torch.from_dlpack, cupy.from_dlpack,
// numpy.from_dlpack) without a copy.
//
// DLPack is a C ABI: a consumer takes a capsule named "dltensor" (a
// DLManagedTensor) or "dltensor_versioned" (a DLManagedTensorVersioned,
// DLPack 1.0 and later), renames it "used_dltensor" / "used_dltensor_versioned"
// and from then on owns the tensor: it calls the tensor's deleter once when it
// is done, from whatever thread. A capsule nobody took calls the deleter when
// it is garbage collected. The deleter only drops a native reference to the
// device_memory, so it needs no interpreter lock; the memory is released with
// its last owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "runtime/device_memory.h"

namespace zarkload {

// The DLPack description of one element type: kind code, bits, vector lanes.
struct dlpack_dtype {
    uint8_t code;
    uint8_t bits;
    uint16_t lanes;
};

// What one capsule describes.
struct dlpack_export {
    std::shared_ptr<device_memory> memory;
    uint64_t offset = 0;          // of the tensor's first byte in `memory`
    std::vector<int64_t> shape;   // row-major; strides are the contiguous ones
    dlpack_dtype dtype{};
    int32_t device_type = 0;      // DLPack device type (1 CPU, 2 CUDA, 10 ROCm)
    int32_t device_id = 0;
    // (major, minor) for a versioned capsule; none for the classic one.
    std::optional<std::pair<uint32_t, uint32_t>> version;
    uint64_t flags = 0;           // versioned capsules only
};

// A new capsule holding `e`. REQUIRES: `e.memory` is set and `e.offset` plus
// the tensor's bytes lie inside it (the caller computed both).
pybind11::capsule make_dlpack_capsule(dlpack_export e);

}  // namespace zarkload
