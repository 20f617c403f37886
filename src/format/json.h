// Strict JSON (RFC 8259), read value by value. Nothing is built but what the
// caller keeps: a document costs memory for the values read out of it and for
// its nesting, never for the values skipped, so a hostile document of a few
// hundred MiB cannot make a reader hold gigabytes of parsed values.
//
// Strict means: the text is UTF-8 throughout (checked before anything else,
// naming the first bad byte); whitespace is space, tab, CR and LF; the
// literals are true, false and null (no NaN, no Infinity); numbers have no
// leading zero or plus sign and digits on both sides of a point; strings hold
// no raw control character, only the grammar's escapes, and a \u escape of a
// surrogate only as a high-low pair; no object holds a key twice; nesting
// stops at max_json_depth; only whitespace follows the document.
//
// A fault throws json_error, whose message says what is wrong and where:
// "expected ',' or '}' at line 3 column 7 (byte 41)".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace zarkload {

enum class json_type { null, boolean, number, string, array, object };

// Arrays and objects open at once. Far deeper than any document we read;
// Python's json module gives up a little beyond it.
inline constexpr size_t max_json_depth = 1000;

// A document that breaks the grammar (a corrupt error; the message names no
// file, so a caller adds the path).
class json_error : public error {
public:
    explicit json_error(const std::string &message) : error(error_kind::corrupt, message) {}
};

// A cursor over one JSON document. Values are read in document order: the
// caller asks for the type of the value due, then reads it (read_* or skip),
// or enters it (enter_*) and walks its members or items.
class json_cursor {
public:
    // Checks that `text` is UTF-8. The text must outlive the cursor.
    explicit json_cursor(std::string_view text);

    // The type of the value due: the document, an array item after
    // next_item(), a member's value after next_key().
    json_type peek();

    // Enters the object due; next_key() then yields each member's key, after
    // which the member's value is due.
    void enter_object();
    // The next key of the innermost open object into `key`, or false at its
    // end (which closes it). A key the object already holds throws.
    bool next_key(std::string &key);

    // Enters the array due; next_item() is then true while an item is due.
    void enter_array();
    bool next_item();

    // Read the value due, which must be of the type named.
    std::string read_string();
    // The number's text as written.
    std::string_view read_number();
    bool read_boolean();
    void read_null();
    // Reads past the value due, whatever it holds, checking all of it, and
    // returns its text as written.
    std::string_view skip();

    // Checks that only whitespace follows. REQUIRES: the document's value
    // has been read.
    void finish();

private:
    struct open_value {
        explicit open_value(bool is_object) : object(is_object) {}
        bool object;
        bool empty = true;  // no member or item yet
        std::unordered_set<std::string> keys;
    };

    [[noreturn]] void fail(const std::string &what) const { fail_at(position_, what); }
    [[noreturn]] void fail_at(size_t offset, const std::string &what) const;
    void skip_whitespace();
    bool at(char c) const { return position_ < text_.size() && text_[position_] == c; }
    void expect_value(json_type type);
    void enter(bool object);
    // Steps past the comma before the next member or item, or past the
    // closing bracket (closing the innermost value); tells which.
    bool next_entry(char closing);
    std::string string_token();
    uint32_t hex_quad();
    void literal(std::string_view word);

    std::string_view text_;
    size_t position_ = 0;
    std::vector<open_value> open_;
};

}  // namespace zarkload
