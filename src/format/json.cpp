// The strict JSON cursor: a hand-written scanner over the grammar of RFC 8259.
#include "format/json.h"

#include <cstdint>

#include "format/text.h"

namespace zarkload {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, which hex_quad takes as a failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3,
// then 0x80|(0xE9&0x3F)=0xA9. string_token passes only values up to 0x10FFFF and never a lone
// surrogate.
void append_utf8(std::string &out, uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Gives type names for error text. The return after the switch covers any value outside the six
// named cases.
const char *type_name(json_type type) {
    switch (type) {
    case json_type::null: return "null";
    case json_type::boolean: return "a boolean";
    case json_type::number: return "a number";
    case json_type::string: return "a string";
    case json_type::array: return "an array";
    case json_type::object: return "an object";
    }
    return "a value";
}

}  // namespace

// The whole text is checked here once, so string_token can copy raw bytes of 0x80 and above
// without checking each one.
json_cursor::json_cursor(std::string_view text) : text_(text) {
    const size_t valid = utf8_prefix_length(text);
    // Where, not which byte: the text may be some other file's contents.
    if (valid != text.size()) throw json_error("not valid UTF-8 at byte " + std::to_string(valid));
}

void json_cursor::fail_at(size_t offset, const std::string &what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text_.size(); ++i) {
        const auto b = static_cast<uint8_t>(text_[i]);
        if (b == '\n') {
            ++line;
            column = 1;
        } else if ((b & 0xC0) != 0x80) {  // a character starts here
            ++column;
        }
    }
    throw json_error(what + " at line " + std::to_string(line) + " column " +
                     std::to_string(column) + " (byte " + std::to_string(offset) + ")");
}

void json_cursor::skip_whitespace() {
    while (position_ < text_.size()) {
        const char c = text_[position_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++position_;
    }
}

// Classifies the next value by its first byte, without consuming it. A 't' or 'f' counts as a
// boolean even when the word is misspelled, and literal() rejects that later.
json_type json_cursor::peek() {
    skip_whitespace();
    if (position_ == text_.size()) fail("expected a value, found the end of the document");
    const char c = text_[position_];
    switch (c) {
    case '{': return json_type::object;
    case '[': return json_type::array;
    case '"': return json_type::string;
    case 't': case 'f': return json_type::boolean;
    case 'n': return json_type::null;
    default:
        if (c == '-' || is_digit(c)) return json_type::number;
        fail("expected a value");
    }
}

void json_cursor::expect_value(json_type type) {
    const json_type found = peek();
    if (found != type) {
        fail(std::string("expected ") + type_name(type) + ", found " + type_name(found));
    }
}

// The depth limit is checked before the bracket is consumed, so the error points at the bracket.
// open_ holds one record for each open array or object.
void json_cursor::enter(bool object) {
    expect_value(object ? json_type::object : json_type::array);
    if (open_.size() == max_json_depth) {
        fail("arrays and objects nested more than " + std::to_string(max_json_depth) +
             " deep");
    }
    ++position_;
    open_.emplace_back(object);
}

void json_cursor::enter_object() { enter(true); }
void json_cursor::enter_array() { enter(false); }

// Serves both objects and arrays. On the closing bracket it consumes it, pops the level and
// returns false. Otherwise a comma is required before every entry but the first, which `empty`
// tracks.
bool json_cursor::next_entry(char closing) {
    open_value &open = open_.back();
    skip_whitespace();
    if (at(closing)) {
        ++position_;
        open_.pop_back();
        return false;
    }
    if (!open.empty) {
        if (!at(',')) fail(std::string("expected ',' or '") + closing + "'");
        ++position_;
        skip_whitespace();
    }
    open.empty = false;
    return true;
}

bool json_cursor::next_key(std::string &key) {
    if (!next_entry('}')) return false;
    if (!at('"')) fail("expected a key (a string)");
    const size_t start = position_;
    key = string_token();
    if (!open_.back().keys.insert(key).second) {
        fail_at(start, "key " + quoted_bytes(key) + " appears twice");
    }
    skip_whitespace();
    if (!at(':')) fail("expected ':' after a key");
    ++position_;
    return true;
}

// A comma must be followed by an item: "[1,]" fails when that item is read.
bool json_cursor::next_item() { return next_entry(']'); }

// Reads exactly four hex digits, in either case, into a value below 0x10000. The end of the text
// counts as a non-digit.
uint32_t json_cursor::hex_quad() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = position_ < text_.size() ? hex_value(text_[position_]) : -1;
        if (digit < 0) fail("expected four hex digits after \\u");
        value = value << 4 | static_cast<uint32_t>(digit);
        ++position_;
    }
    return value;
}

// REQUIRES: the cursor is at the opening quote.
std::string json_cursor::string_token() {
    ++position_;
    std::string out;
    for (;;) {
        // Copy the run of plain bytes at once.
        const size_t start = position_;
        while (position_ < text_.size()) {
            const auto b = static_cast<uint8_t>(text_[position_]);
            // Stops at a quote, a backslash, or a byte below 0x20, which must be escaped.
            if (b == '"' || b == '\\' || b < 0x20) break;
            ++position_;
        }
        out.append(text_.substr(start, position_ - start));
        if (position_ == text_.size()) fail("unterminated string");
        const char c = text_[position_];
        if (c == '"') {
            ++position_;
            return out;
        }
        if (c != '\\') fail("control character in a string (escape it)");
        const size_t escape = position_++;
        if (position_ == text_.size()) fail("unterminated string");
        switch (text_[position_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            uint32_t code_point = hex_quad();
            // A low surrogate is valid only as the second half of a pair handled below.
            if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                fail_at(escape, "a low surrogate escape without a high one before it");
            }
            if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                const bool low_follows = text_.substr(position_, 2) == "\\u";
                uint32_t low = 0;
                if (low_follows) {
                    position_ += 2;
                    low = hex_quad();
                }
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail_at(escape, "a high surrogate escape without a low one after it");
                }
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, code_point);
            break;
        }
        default:
            fail_at(escape, "invalid escape in a string");
        }
    }
}

std::string json_cursor::read_string() {
    expect_value(json_type::string);
    return string_token();
}

// Checks the number against the grammar and returns its raw text, unconverted. A leading 0 takes
// no more integer digits, so "01" returns "0", and the "1" after it fails at the next comma or
// bracket check.
std::string_view json_cursor::read_number() {
    expect_value(json_type::number);
    const size_t start = position_;
    auto digits = [&] {
        const size_t first = position_;
        while (position_ < text_.size() && is_digit(text_[position_])) ++position_;
        return position_ - first;
    };
    if (at('-')) ++position_;
    if (at('0')) {
        ++position_;
    } else if (digits() == 0) {
        fail("expected a digit");
    }
    if (at('.')) {
        ++position_;
        if (digits() == 0) fail("expected a digit after the decimal point");
    }
    if (at('e') || at('E')) {
        ++position_;
        if (at('+') || at('-')) ++position_;
        if (digits() == 0) fail("expected a digit in the exponent");
    }
    return text_.substr(start, position_ - start);
}

// Compares the whole word, so a truncated "tru" or "nul" fails here.
void json_cursor::literal(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) fail("expected a value");
    position_ += word.size();
}

bool json_cursor::read_boolean() {
    expect_value(json_type::boolean);
    const bool value = at('t');
    literal(value ? "true" : "false");
    return value;
}

void json_cursor::read_null() {
    expect_value(json_type::null);
    literal("null");
}

// Skips one whole value using the cursor's own readers, so the skipped text gets the same checks:
// depth, duplicate keys, escapes and number grammar. A scalar finishes in one pass. A container
// loops until open_ is back to the starting depth, and the raw text of the value is returned.
std::string_view json_cursor::skip() {
    const size_t depth = open_.size();
    peek();
    const size_t start = position_;
    std::string key;
    do {
        if (open_.size() > depth) {
            const bool more = open_.back().object ? next_key(key) : next_item();
            // continue jumps to the loop condition, which ends the loop when the level just closed
            // was the outermost one.
            if (!more) continue;
        }
        switch (peek()) {
        case json_type::object: enter_object(); break;
        case json_type::array: enter_array(); break;
        case json_type::string: read_string(); break;
        case json_type::number: read_number(); break;
        case json_type::boolean: read_boolean(); break;
        case json_type::null: read_null(); break;
        }
    } while (open_.size() > depth);
    return text_.substr(start, position_ - start);
}

// Call after the top-level value; only whitespace may follow it.
void json_cursor::finish() {
    skip_whitespace();
    if (position_ != text_.size()) fail("extra data after the document");
}

}  // namespace zarkload
