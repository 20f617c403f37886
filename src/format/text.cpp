// Strict UTF-8 validation, by the table of well-formed byte sequences.
#include "format/text.h"

#include <cstdint>

namespace zarkload {

// Walks the input one sequence at a time and returns the index where the first bad sequence
// starts. For example, "a\xC3" passes 'a', then reads 0xC3 as a two-byte lead; only one byte is
// left, so it returns 1.
size_t utf8_prefix_length(std::string_view bytes) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        // Only the second byte's range depends on the lead byte. E0 raises the floor to A0, which
        // refuses overlong forms such as E0 80 80. ED lowers the ceiling to 9F, which refuses
        // surrogates.
        uint8_t low = 0x80, high = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;   // overlong
            if (b == 0xED) high = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;   // overlong
            if (b == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return i;
        }
        // A sequence cut off by the end of the input counts as bad and stops the walk where it
        // starts.
        if (n - i < length) return i;
        if (p[i + 1] < low || p[i + 1] > high) return i;
        // Bytes after the second one only need to fall in the plain continuation range 80-BF.
        for (size_t k = 2; k < length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        }
        i += length;
    }
    return n;
}

bool is_utf8(std::string_view bytes) { return utf8_prefix_length(bytes) == bytes.size(); }

std::string quoted_bytes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    // Quote and backslash are escaped before the printable test, so they never pass through raw
    // and the quoted text can't end early. A byte such as 0xC3 comes out as \xc3, in lowercase
    // hex.
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    out += '\'';
    return out;
}

void require_utf8(std::string_view bytes, const std::string &path, const char *what) {
    if (is_utf8(bytes)) return;
    // The raw bytes go into the exception, so a binding can report its own decoding error from
    // them.
    throw text_not_utf8(path + ": " + what + " is not valid UTF-8", bytes,
                        text_not_utf8::presentation::decoding_error);
}

void require_utf8_shown(std::string_view bytes, const std::string &prefix) {
    if (is_utf8(bytes)) return;
    // The prefix is passed in the message and also on its own, so a binding can rebuild the
    // message with its own escaping.
    throw text_not_utf8(prefix + quoted_bytes(bytes), bytes,
                        text_not_utf8::presentation::shown_after_prefix, prefix);
}

}  // namespace zarkload
