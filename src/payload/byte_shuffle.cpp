// Both directions walk the elements in blocks, so that the block of element
// bytes stays in cache while every plane gives or takes its share. The common
// widths are template parameters so the inner loop unrolls.
#include "payload/byte_shuffle.h"

#include <algorithm>

namespace zarkload {
namespace {

constexpr uint64_t block_elements = 4096;

// to_planes: element order -> planes; otherwise planes -> element order.
template <bool ToPlanes, uint32_t Width>
void regroup_fixed(const uint8_t *in, uint8_t *out, uint64_t elements) {
    for (uint64_t j0 = 0; j0 < elements; j0 += block_elements) {
        const uint64_t j1 = std::min(elements, j0 + block_elements);
        for (uint64_t j = j0; j < j1; ++j) {
            for (uint32_t i = 0; i < Width; ++i) {
                if (ToPlanes) out[i * elements + j] = in[j * Width + i];
                else out[j * Width + i] = in[i * elements + j];
            }
        }
    }
}

template <bool ToPlanes>
void regroup_any(const uint8_t *in, uint8_t *out, uint64_t elements, uint32_t width) {
    for (uint64_t j0 = 0; j0 < elements; j0 += block_elements) {
        const uint64_t j1 = std::min(elements, j0 + block_elements);
        for (uint32_t i = 0; i < width; ++i) {
            for (uint64_t j = j0; j < j1; ++j) {
                if (ToPlanes) out[i * elements + j] = in[j * width + i];
                else out[j * width + i] = in[i * elements + j];
            }
        }
    }
}

template <bool ToPlanes>
void regroup(const uint8_t *in, uint8_t *out, uint64_t elements, uint32_t width) {
    switch (width) {
    case 2: regroup_fixed<ToPlanes, 2>(in, out, elements); break;
    case 4: regroup_fixed<ToPlanes, 4>(in, out, elements); break;
    case 8: regroup_fixed<ToPlanes, 8>(in, out, elements); break;
    default: regroup_any<ToPlanes>(in, out, elements, width); break;
    }
}

}  // namespace

void shuffle_bytes(const uint8_t *in, uint8_t *out, uint64_t elements, uint32_t width) {
    regroup<true>(in, out, elements, width);
}

void unshuffle_bytes(const uint8_t *in, uint8_t *out, uint64_t elements, uint32_t width) {
    regroup<false>(in, out, elements, width);
}

}  // namespace zarkload
