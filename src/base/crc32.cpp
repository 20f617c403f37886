// CRC-32 with zlib's values. Where the processor multiplies carry-less
// (PCLMULQDQ with SSE4.1) 64-byte blocks are folded four lanes at a time and
// reduced at the end; everything else, and every tail, goes through
// slicing-by-8 tables computed at compile time from the reflected polynomial.
#include <cstring>

#include "base/checksum.h"
#include "base/coding.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarkload {
namespace {

constexpr uint32_t reflected_polynomial = 0xEDB88320u;

struct slicing_tables {
    uint32_t t[8][256];
};

// t[0] is the classic byte-at-a-time table; t[k][i] is the register after i
// is followed by k zero bytes, which lets eight bytes be folded per step.
constexpr slicing_tables make_tables() {
    slicing_tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1) ? reflected_polynomial : 0);
        tables.t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = tables.t[k - 1][i];
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xff];
        }
    }
    return tables;
}

constexpr slicing_tables tables = make_tables();

// `reg` is the working register (already complemented).
uint32_t crc32_tables(uint32_t reg, const uint8_t *p, size_t n) {
    const auto &t = tables.t;
    while (n >= 8) {
        uint32_t lo = load_u32_le(p) ^ reg;
        uint32_t hi = load_u32_le(p + 4);
        reg = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xff];
    return reg;
}

#if defined(__x86_64__)

// Folding constants: bit-reflected x^k mod P, shifted left by one, for the
// fold distances used below (k = 544/480 for 512 bits, 160/96 for 128 bits,
// 64 for the 64-bit step), then P' and mu = floor(x^64 / P) for the final
// Barrett reduction.
constexpr uint64_t fold_512_lo = 0x154442bd4, fold_512_hi = 0x1c6e41596;
constexpr uint64_t fold_128_lo = 0x1751997d0, fold_128_hi = 0x0ccaa009e;
constexpr uint64_t fold_64 = 0x163cd6124;
constexpr uint64_t barrett_poly = 0x1db710641, barrett_mu = 0x1f7011641;

#define CRC_TARGET __attribute__((target("pclmul,sse4.1")))

CRC_TARGET inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// REQUIRES: n >= 64 and n a multiple of 16. Returns the working register.
CRC_TARGET uint32_t crc32_folded(uint32_t reg, const uint8_t *p, size_t n) {
    auto load = [](const uint8_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;

    const __m128i k512 = _mm_set_epi64x(fold_512_hi, fold_512_lo);
    while (n >= 64) {
        x0 = fold(x0, k512, load(p));
        x1 = fold(x1, k512, load(p + 16));
        x2 = fold(x2, k512, load(p + 32));
        x3 = fold(x3, k512, load(p + 48));
        p += 64;
        n -= 64;
    }

    const __m128i k128 = _mm_set_epi64x(fold_128_hi, fold_128_lo);
    __m128i x = fold(x0, k128, x1);
    x = fold(x, k128, x2);
    x = fold(x, k128, x3);
    while (n >= 16) {
        x = fold(x, k128, load(p));
        p += 16;
        n -= 16;
    }

    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i t = _mm_clmulepi64_si128(x, k128, 0x10);
    x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
    // 64 bits to 32 (plus the pending high part).
    const __m128i k64 = _mm_set_epi64x(0, fold_64);
    t = _mm_srli_si128(x, 4);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k64, 0x00);
    x = _mm_xor_si128(x, t);
    // Barrett reduction to the 32-bit remainder.
    const __m128i barrett = _mm_set_epi64x(barrett_mu, barrett_poly);
    t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    x = _mm_xor_si128(x, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

uint32_t crc32_with_folding(uint32_t reg, const uint8_t *p, size_t n) {
    if (n >= 64) {
        size_t bulk = n & ~static_cast<size_t>(15);
        reg = crc32_folded(reg, p, bulk);
        p += bulk;
        n -= bulk;
    }
    return crc32_tables(reg, p, n);
}

#endif

using crc32_kernel = uint32_t (*)(uint32_t, const uint8_t *, size_t);

crc32_kernel choose_kernel() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        return crc32_with_folding;
    }
#endif
    return crc32_tables;
}

}  // namespace

uint32_t crc32_extend(uint32_t crc, const void *data, size_t length) {
    static const crc32_kernel kernel = choose_kernel();
    if (length == 0) return crc;
    return ~kernel(~crc, static_cast<const uint8_t *>(data), length);
}

}  // namespace zarkload
