// The byte-shuffled layout: n bytes of elements `width` bytes wide are stored
// as `width` planes of n / width bytes, plane i holding byte i of every
// element in element order. Similar bytes (the exponents of floats, say) sit
// together, which is what lets a compressor find them.
#pragma once

#include <cstdint>

namespace zarkload {

// Regroups the `elements` elements of `width` bytes at `in` into planes at
// `out`. REQUIRES: the ranges do not overlap; width >= 1.
void shuffle_bytes(const uint8_t *in, uint8_t *out, uint64_t elements, uint32_t width);

// Undoes shuffle_bytes. REQUIRES: as shuffle_bytes.
void unshuffle_bytes(const uint8_t *in, uint8_t *out, uint64_t elements, uint32_t width);

}  // namespace zarkload
