// Element sizes, logical byte sizes and the checksum-field rule.
#include "format/vocabulary.h"

#include <stdexcept>

#include "base/error.h"

namespace zarkload {
namespace {

struct dtype_size {
    std::string_view name;
    uint64_t bytes;
};

// "F4" is absent: it packs two elements per byte and is sized separately.
constexpr dtype_size dtype_table[] = {
    {"BOOL", 1}, {"I8", 1},  {"U8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"F8_E8M0", 1},
    {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},     {"U32", 4},
    {"F32", 4},  {"I64", 8}, {"U64", 8}, {"F64", 8},
};

constexpr std::string_view packed_f4 = "F4";

// A rank of zero gives a count of 1, the size of a scalar.
uint64_t element_count(const uint64_t *dims, size_t rank) {
    uint64_t count = 1;
    for (size_t i = 0; i < rank; ++i) {
        uint64_t d = dims[i];
        // The check is skipped when either factor is zero, because the product is then zero. For
        // example, dims {0, UINT64_MAX} give a count of 0 and do not throw.
        if (count != 0 && d != 0 && count > UINT64_MAX / d) {
            throw error(error_kind::corrupt, "ZARK tensor element count overflows");
        }
        count *= d;
    }
    return count;
}

bool all_zero(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

uint64_t tensor_nbytes(std::string_view dtype, const uint64_t *dims, size_t rank) {
    uint64_t count = element_count(dims, rank);
    if (dtype == packed_f4) {
        // Two elements share a byte, so the size rounds up: 5 elements take 3 bytes. A count of
        // UINT64_MAX would overflow count + 1, so it throws here.
        if (count == UINT64_MAX) throw error(error_kind::corrupt, "ZARK F4 tensor size overflows");
        return (count + 1) / 2;
    }
    // The table is searched name by name; a dtype that matches no row falls through to the
    // unknown-dtype error.
    for (const dtype_size &entry : dtype_table) {
        if (entry.name != dtype) continue;
        // For example, 2^62 elements of F32: UINT64_MAX / 4 is 2^62 - 1, so the count is too large
        // and this throws.
        if (count > UINT64_MAX / entry.bytes) {
            throw error(error_kind::corrupt, "ZARK tensor byte size overflows");
        }
        return count * entry.bytes;
    }
    throw error(error_kind::corrupt, "ZARK tensor uses unknown dtype: " + std::string(dtype));
}

// CRC32 leaves bytes 0-3 free. SHA-256 accepts any 32 bytes. An unknown kind is never accepted.
bool checksum_field_ok(uint32_t checksum_type, const checksum_field &field) {
    switch (checksum_type) {
    case checksum_none: return all_zero(field.data(), field.size());
    case checksum_crc32: return all_zero(field.data() + 4, field.size() - 4);
    case checksum_sha256: return true;
    default: return false;
    }
}

void check_checksum_field(uint32_t checksum_type, const checksum_field &field,
                          const std::string &path, const std::string &label) {
    // The message is only chosen after the field fails. A SHA-256 field always passes, so the
    // default branch is reached only for unknown kinds.
    if (checksum_field_ok(checksum_type, field)) return;
    switch (checksum_type) {
    case checksum_none:
        throw error(error_kind::corrupt, path + ": checksum-less " + label +
                                 " must use a zero checksum field");
    case checksum_crc32:
        throw error(error_kind::corrupt, path + ": CRC32 " + label +
                                 " checksum must use only the first 4 bytes");
    default:
        throw error(error_kind::corrupt, path + ": " + label + " uses unknown checksum type");
    }
}

}  // namespace zarkload
