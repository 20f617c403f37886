// Texts read from files (metadata keys and strings, tensor names, dtypes,
// storage formats) must be strict UTF-8: the encoding every writer uses and
// every reader in another language expects. Bytes that are not fail the read
// with text_not_utf8, which keeps the offending bytes so that a binding can
// report them in its own terms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarkload {

// Whether `bytes` is well-formed UTF-8: no overlong form, no surrogate, no
// code point above U+10FFFF, no cut-off sequence.
bool is_utf8(std::string_view bytes);
// The length of the longest well-formed prefix of `bytes`: where the first
// byte that breaks the rules above starts its sequence (bytes.size() when
// none does).
size_t utf8_prefix_length(std::string_view bytes);

// `bytes` quoted, with every byte outside printable ASCII shown as \xNN and
// quotes and backslashes escaped, as messages quote names read from a file.
std::string quoted_bytes(std::string_view bytes);

// A corrupt error for a text that is not UTF-8.
class text_not_utf8 : public error {
public:
    // How a binding should present it: as its own decoding error of `bytes`,
    // or as `prefix` followed by the text shown with the bad bytes escaped.
    enum class presentation { decoding_error, shown_after_prefix };

    text_not_utf8(const std::string &message, std::string_view bytes, presentation how,
                  std::string prefix = {})
        : error(error_kind::corrupt, message), bytes_(bytes), how_(how),
          prefix_(std::move(prefix)) {}

    const std::string &bytes() const noexcept { return bytes_; }
    presentation how() const noexcept { return how_; }
    const std::string &prefix() const noexcept { return prefix_; }

private:
    std::string bytes_;
    presentation how_;
    std::string prefix_;
};

// Throws text_not_utf8 (decoding_error) with
// path + ": " + what + " is not valid UTF-8" unless `bytes` is UTF-8.
void require_utf8(std::string_view bytes, const std::string &path, const char *what);

// Throws text_not_utf8 (shown_after_prefix) with prefix + quoted_bytes(bytes)
// unless `bytes` is UTF-8.
void require_utf8_shown(std::string_view bytes, const std::string &prefix);

}  // namespace zarkload
