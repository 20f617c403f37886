// The rule that a tensor's chunks tile its logical bytes.
#include "format/container.h"

#include <stdexcept>

#include "base/error.h"

namespace zarkload {

// Walks the chunks in stored order, with `expected` holding the end of the bytes covered so far.
// Each chunk must start exactly there, so a gap, an overlap or an out-of-order chunk fails at the
// first one that breaks the run. For example, sizes 4 then 6 give expected 4, then 10, and 10 must
// equal logical_nbytes.
void validate_chunk_list(const std::vector<chunk_record> &chunks, uint64_t logical_nbytes,
                         uint32_t shuffle_elem_size, const std::string &path,
                         std::string_view name) {
    auto fail = [&](const char *text) {
        throw error(error_kind::corrupt, path + ": tensor " + std::string(name) + text);
    };
    uint64_t expected = 0;
    for (const chunk_record &chunk : chunks) {
        if (chunk.logical_offset != expected) fail(" has non-contiguous chunk logical ranges");
        if (chunk.logical_size == 0) fail(" has zero-sized chunk");
        // Checked before the addition below, so `expected` cannot wrap past UINT64_MAX into a
        // small value that could still match.
        if (chunk.logical_size > UINT64_MAX - expected) fail(" chunk logical range overflows");
        // A shuffled chunk must hold whole elements, so a zero element size fails before the
        // modulo can divide by it.
        if ((chunk.flags & flag_byte_shuffled) &&
            (shuffle_elem_size == 0 || chunk.logical_size % shuffle_elem_size != 0)) {
            fail(" chunk has incompatible shuffle size");
        }
        expected += chunk.logical_size;
    }
    if (expected != logical_nbytes) fail(" chunks do not cover logical tensor bytes");
}

}  // namespace zarkload
