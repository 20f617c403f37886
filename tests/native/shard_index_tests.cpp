// Native tests of the strict JSON cursor and the shard index read through it:
// tables of good documents (several as Python's json module writes them) with
// what they hold, and of bad ones with the exact words of their refusal.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "format/json.h"
#include "format/shard_index.h"
#include "format/text.h"

namespace {

using native_test::kind_thrown;
using zarkload::json_cursor;
using zarkload::json_type;

// The value due, written back compactly: strings (and keys) quoted with
// every byte outside printable ASCII as \xNN, numbers as written.
std::string render(json_cursor &json) {
    // This renderer in the test recurses once per level of nesting. Its depth stays bounded
    // because the cursor refuses anything deeper than max_json_depth. As the expected strings
    // show, quoted_bytes wraps its text in single quotes.
    switch (json.peek()) {
    case json_type::null: json.read_null(); return "null";
    case json_type::boolean: return json.read_boolean() ? "true" : "false";
    case json_type::number: return std::string(json.read_number());
    case json_type::string: return zarkload::quoted_bytes(json.read_string());
    case json_type::array: {
        std::string out = "[";
        json.enter_array();
        while (json.next_item()) out += (out.size() > 1 ? "," : "") + render(json);
        return out + "]";
    }
    case json_type::object: {
        std::string out = "{", key;
        json.enter_object();
        while (json.next_key(key)) {
            out += (out.size() > 1 ? "," : "") + zarkload::quoted_bytes(key) + ":";
            out += render(json);
        }
        return out + "}";
    }
    }
    // Reached only for a json_type value that none of the cases handle. "?" then matches no
    // expected rendering.
    return "?";
}

// finish runs after the single value has been rendered, so any text that follows it, such as the
// second {} in "{} {}", fails the document.
std::string render_document(const std::string &text) {
    json_cursor json(text);
    std::string out = render(json);
    json.finish();
    return out;
}

// nested(3) is "[[[]]]". A depth of exactly max_json_depth is read back, and one level more is
// refused.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void good_documents_read_back() {
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "{}"},
        {" \t\r\n[ ]\n", "[]"},
        {R"({"a": [1, -0.5e+3, 0, 1E400, "x", true, false, null, {}, []]})",
         "{'a':[1,-0.5e+3,0,1E400,'x',true,false,null,{},[]]}"},
        {R"("\"\\\/\b\f\n\r\t")", R"('"\\/\x08\x0c\x0a\x0d\x09')"},
        {R"("\u00e9\ud83d\ude00\u0000\uFFFF")", R"('\xc3\xa9\xf0\x9f\x98\x80\x00\xef\xbf\xbf')"},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", R"('caf\xc3\xa9 \xf0\x9f\x98\x80')"},
        // json.dumps({"é": "😀", "a\0": [1.5, True, None]}), as is, with
        // indent=2 and with ensure_ascii=False.
        {"{\"\\u00e9\": \"\\ud83d\\ude00\", \"a\\u0000\": [1.5, true, null]}",
         R"({'\xc3\xa9':'\xf0\x9f\x98\x80','a\x00':[1.5,true,null]})"},
        {"{\n  \"\\u00e9\": \"\\ud83d\\ude00\",\n  \"a\\u0000\": [\n    1.5,\n    true,\n"
         "    null\n  ]\n}",
         R"({'\xc3\xa9':'\xf0\x9f\x98\x80','a\x00':[1.5,true,null]})"},
        {"{\"\xc3\xa9\": \"\xf0\x9f\x98\x80\", \"a\\u0000\": [1.5, true, null]}",
         R"({'\xc3\xa9':'\xf0\x9f\x98\x80','a\x00':[1.5,true,null]})"},
        // Keys repeat across objects, just not within one.
        {R"([{"k": 1}, {"k": {"k": 2}}])", "[{'k':1},{'k':{'k':2}}]"},
        {nested(zarkload::max_json_depth), nested(zarkload::max_json_depth)},
    };
    // A refusal is caught and turned into text, so a mismatch prints the document next to what was
    // read, on stderr, before CHECK ends the run.
    for (const auto &[text, expected] : cases) {
        std::string got;
        try {
            got = render_document(text);
        } catch (const zarkload::error &e) {
            got = std::string("error: ") + e.what();
        }
        if (got != expected) std::fprintf(stderr, "%s\n  read %s\n", text.c_str(), got.c_str());
        CHECK(got == expected);
    }
}

void bad_documents_are_refused_saying_where() {
    // Lines and columns start at 1 and bytes at 0, and columns count characters rather than bytes.
    // In ["é" 1], the é takes bytes 2 and 3, so the 1 is at byte 6 but column 6. Bad UTF-8 is
    // reported by byte alone, and an encoded surrogate such as ed a0 80 counts as bad. A leading
    // byte order mark is not skipped. Single quotes, NaN, Infinity, a leading + and a bare .5 are
    // all refused.
    const std::pair<std::string, std::string> cases[] = {
        {"", "expected a value, found the end of the document at line 1 column 1 (byte 0)"},
        {"  ", "expected a value, found the end of the document at line 1 column 3 (byte 2)"},
        {"{", "expected a key (a string) at line 1 column 2 (byte 1)"},
        {R"({"a": 1,})", "expected a key (a string) at line 1 column 9 (byte 8)"},
        {"{'a': 1}", "expected a key (a string) at line 1 column 2 (byte 1)"},
        {"[1,]", "expected a value at line 1 column 4 (byte 3)"},
        {"[1 2]", "expected ',' or ']' at line 1 column 4 (byte 3)"},
        {R"({"a" 1})", "expected ':' after a key at line 1 column 6 (byte 5)"},
        {R"({"a": 1, "a": 2})", "key 'a' appears twice at line 1 column 10 (byte 9)"},
        {R"([{"b": {"c": 1, "c": 1}}])", "key 'c' appears twice at line 1 column 17 (byte 16)"},
        {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected ',' or '}' at line 3 column 3 (byte 13)"},
        {"[\"\xc3\xa9\" 1]", "expected ',' or ']' at line 1 column 6 (byte 6)"},
        {"01", "extra data after the document at line 1 column 2 (byte 1)"},
        {"{} {}", "extra data after the document at line 1 column 4 (byte 3)"},
        {"-", "expected a digit at line 1 column 2 (byte 1)"},
        {"1.", "expected a digit after the decimal point at line 1 column 3 (byte 2)"},
        {".5", "expected a value at line 1 column 1 (byte 0)"},
        {"1e+", "expected a digit in the exponent at line 1 column 4 (byte 3)"},
        {"+1", "expected a value at line 1 column 1 (byte 0)"},
        {"NaN", "expected a value at line 1 column 1 (byte 0)"},
        {"-Infinity", "expected a digit at line 1 column 2 (byte 1)"},
        {"tru", "expected a value at line 1 column 1 (byte 0)"},
        {"nulll", "extra data after the document at line 1 column 5 (byte 4)"},
        {"\"abc", "unterminated string at line 1 column 5 (byte 4)"},
        {"\"a\tb\"", "control character in a string (escape it) at line 1 column 3 (byte 2)"},
        {R"("\x")", "invalid escape in a string at line 1 column 2 (byte 1)"},
        {R"("\u12")", R"(expected four hex digits after \u at line 1 column 6 (byte 5))"},
        {R"("\ud800")",
         "a high surrogate escape without a low one after it at line 1 column 2 (byte 1)"},
        {R"("x\ud800\u0041")",
         "a high surrogate escape without a low one after it at line 1 column 3 (byte 2)"},
        {R"("\udc00\ud800")",
         "a low surrogate escape without a high one before it at line 1 column 2 (byte 1)"},
        {"\xff", "not valid UTF-8 at byte 0"},
        {"[\"a\xc3\"]", "not valid UTF-8 at byte 3"},
        {"{\"k\": \"\xed\xa0\x80\"}", "not valid UTF-8 at byte 7"},  // an encoded surrogate
        {"\xef\xbb\xbf{}", "expected a value at line 1 column 1 (byte 0)"},  // a byte order mark
        {nested(zarkload::max_json_depth + 1),
         "arrays and objects nested more than 1000 deep at line 1 column 1001 (byte 1000)"},
    };
    for (const auto &[text, expected] : cases) {
        std::string what;
        // Every malformed document has to be refused as corrupt. what captures the message so its
        // wording can be compared exactly.
        CHECK(kind_thrown([&] { render_document(text); }, &what) == zarkload::error_kind::corrupt);
        if (what != expected) std::fprintf(stderr, "%s\n  said %s\n", text.c_str(), what.c_str());
        CHECK(what == expected);
    }
}

void deep_nesting_is_refused_without_recursion() {
    // Far past any stack a recursive reader would have.
    const std::string deep = std::string(10'000'000, '[');
    std::string what;
    CHECK(kind_thrown([&] { render_document(deep); }, &what) == zarkload::error_kind::corrupt);
    CHECK(what.find("nested more than 1000 deep") != std::string::npos);
    json_cursor skipped(deep);
    // skip on a fresh cursor has to enforce the same limit and refuse the document rather than
    // walk into it.
    CHECK(kind_thrown([&] { skipped.skip(); }) == zarkload::error_kind::corrupt);
}

void skip_checks_what_it_skips_and_returns_its_text() {
    json_cursor json(R"({"junk": {"a": [1, {"b": null}], "c": "\u00e9"}, "keep": 2})");
    std::string key;
    json.enter_object();
    CHECK(json.next_key(key) && key == "junk");
    CHECK(json.skip() == R"({"a": [1, {"b": null}], "c": "\u00e9"})");
    CHECK(json.next_key(key) && key == "keep");
    CHECK(json.read_number() == "2");
    // When next_key returns false, the object is over; finish then confirms nothing follows it.
    CHECK(!json.next_key(key));
    json.finish();

    json_cursor bad(R"({"junk": {"a": 1, "a": 2}})");
    bad.enter_object();
    CHECK(bad.next_key(key));
    std::string what;
    // Skipping still checks the text. The second "a" starts at byte 18, which is column 19.
    CHECK(kind_thrown([&] { bad.skip(); }, &what) == zarkload::error_kind::corrupt);
    CHECK(what == "key 'a' appears twice at line 1 column 19 (byte 18)");
}

// ---- The shard index ---------------------------------------------------------------

const std::string index_path = "models/m.zark.index.json";

std::string index_text(const std::string &members) {
    // Puts the members after a valid format and version 1. For example, index_text(two_shards) is
    // the index with two shards and no weight_map.
    return R"({"format": "zarkload-shards", "version": 1, )" + members + "}";
}

const std::string two_shards = R"("shards": ["a.zark", "b.zark"])";

void good_indexes_name_shards_and_tensors() {
    using placed = std::vector<std::pair<std::string, size_t>>;
    struct good {
        std::string text;
        std::vector<std::string> shards;
        placed weight_map;
        std::optional<std::string> shard_set;
    };
    // Pairs keep the document's order (w, v, u here), with no sorting. A shard_set that is missing
    // or null reads as nullopt. Key escapes are decoded, so head\"q becomes head"q. Members in any
    // order are accepted, unknown members are skipped, and "..a" is accepted as a file name.
    const good cases[] = {
        {index_text(two_shards +
                    R"(, "weight_map": {"w": "a.zark", "v": "b.zark", "u": "a.zark"})"),
         {"a.zark", "b.zark"}, placed{{"w", 0}, {"v", 1}, {"u", 0}}, std::nullopt},
        // As the converter writes it (json.dumps, indent=1, ensure_ascii=False).
        {"{\n \"format\": \"zarkload-shards\",\n \"version\": 1,\n \"shards\": [\n"
         "  \"m-00001-of-00002.zark\",\n  \"m-00002-of-00002.zark\"\n ],\n"
         " \"weight_map\": {\n  \"\xc3\xa9mbed\": \"m-00001-of-00002.zark\",\n"
         "  \"head\\\"q\": \"m-00002-of-00002.zark\"\n }\n}\n",
         {"m-00001-of-00002.zark", "m-00002-of-00002.zark"},
         placed{{"\xc3\xa9mbed", 0}, {"head\"q", 1}}, std::nullopt},
        // 1.0 and 1e0 are 1, as Python reads them; other members are ignored.
        {R"({"version": 1.0, "format": "zarkload-shards", "shards": ["a.zark"], "extra": [{}],)"
         R"( "weight_map": {}, "shard_set": "5f0c"})",
         {"a.zark"}, placed{}, std::string("5f0c")},
        {index_text(R"("shards": ["a.zark"], "weight_map": {"w": "a.zark"}, "shard_set": null)"),
         {"a.zark"}, placed{{"w", 0}}, std::nullopt},
        {R"({"format": "zarkload-shards", "version": 1e0, "shards": ["..a"], "weight_map": {}})",
         {"..a"}, placed{}, std::nullopt},
    };
    for (const good &c : cases) {
        // index_path is used only to name the file in messages. Its directory does not need to
        // exist, because the text is parsed from memory.
        const zarkload::shard_index index = zarkload::parse_shard_index(c.text, index_path);
        CHECK(index.shards == c.shards);
        CHECK(index.weight_map == c.weight_map);
        CHECK(index.shard_set == c.shard_set);
    }
}

void bad_indexes_are_refused_naming_the_rule() {
    using k = zarkload::error_kind;
    // A top-level array, a missing format, a different string or a non-string value all fail with
    // this one rule.
    const std::string format = R"("format" must be "zarkload-shards")";
    const std::string shards =
        R"("shards" must be a non-empty list of file names in the index's directory)";
    const std::string weight_map = R"("weight_map" must map each tensor name to one of "shards")";
    const std::string map_w = R"(, "weight_map": {"w": "a.zark"})";
    struct bad {
        std::string text;
        k kind;
        std::string rule;
    };
    // A version other than 1 is an unsupported error, not a corrupt one, and its JSON text is
    // quoted in the message; the long array is cut short and ends in "...". Shard names may not be
    // empty, ".", "..", contain a slash or contain a NUL. Every tensor must map to a string naming
    // one of the shards.
    const bad cases[] = {
        {"[]", k::corrupt, format},
        {R"({"version": 1})", k::corrupt, format},
        {R"({"format": "other", "version": 1})", k::corrupt, format},
        {R"({"format": ["zarkload-shards"], "version": 1})", k::corrupt, format},
        {R"({"format": "zarkload-shards"})", k::corrupt, R"("version" is missing)"},
        {R"({"format": "zarkload-shards", "version": 2})", k::unsupported, "unsupported version 2"},
        {R"({"format": "zarkload-shards", "version": 1.5})", k::unsupported,
         "unsupported version 1.5"},
        {R"({"format": "zarkload-shards", "version": "1"})", k::unsupported,
         R"(unsupported version "1")"},
        {R"({"format": "zarkload-shards", "version": true})", k::unsupported,
         "unsupported version true"},
        {R"({"format": "zarkload-shards", "version": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]})",
         k::unsupported, "unsupported version [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, ..."},
        {index_text(R"("weight_map": {})"), k::corrupt, shards},
        {index_text(R"("shards": [], "weight_map": {})"), k::corrupt, shards},
        {index_text(R"("shards": "a.zark", "weight_map": {})"), k::corrupt, shards},
        {index_text(R"("shards": ["a.zark", 1], "weight_map": {})"), k::corrupt, shards},
        {index_text(R"("shards": ["../a.zark"])" + map_w), k::corrupt, shards},
        {index_text(R"("shards": ["sub/a.zark"])" + map_w), k::corrupt, shards},
        {index_text(R"("shards": [""])" + map_w), k::corrupt, shards},
        {index_text(R"("shards": ["."])" + map_w), k::corrupt, shards},
        {index_text(R"("shards": [".."])" + map_w), k::corrupt, shards},
        {index_text(R"("shards": ["a\u0000.zark"])" + map_w), k::corrupt, shards},
        {index_text(R"("shards": ["a.zark", "a.zark"])" + map_w), k::corrupt,
         R"("shards" names a file twice)"},
        {index_text(two_shards), k::corrupt, weight_map},
        {index_text(two_shards + R"(, "weight_map": [])"), k::corrupt, weight_map},
        {index_text(two_shards + R"(, "weight_map": {"w": "c.zark"})"), k::corrupt, weight_map},
        {index_text(two_shards + R"(, "weight_map": {"w": 0})"), k::corrupt, weight_map},
        {index_text(two_shards + R"(, "weight_map": {"w": "a.zark", "v": null})"), k::corrupt,
         weight_map},
        {index_text(two_shards + map_w + R"(, "shard_set": "")"), k::corrupt,
         R"("shard_set" must be a non-empty string)"},
        {index_text(two_shards + map_w + R"(, "shard_set": 7)"), k::corrupt,
         R"("shard_set" must be a non-empty string)"},
        // The grammar comes first, as in Python: a bad document is refused
        // for its syntax even where its members break the rules too.
        {R"({"format": "other", "x": [1,]})", k::corrupt,
         "expected a value at line 1 column 29 (byte 28)"},
        {index_text(two_shards + R"(, "shards": ["a.zark"])"), k::corrupt,
         "key 'shards' appears twice at line 1 column 77 (byte 76)"},
        {index_text(two_shards + map_w) + "\xff", k::corrupt, "not valid UTF-8 at byte 106"},
    };
    for (const bad &c : cases) {
        std::string what;
        CHECK(kind_thrown([&] { zarkload::parse_shard_index(c.text, index_path); }, &what) ==
              c.kind);
        // Every refusal carries the same prefix: the index path, then the fixed phrase, then the
        // rule that was broken.
        const std::string expected = index_path + ": not a valid zarkload shard index: " + c.rule;
        if (what != expected) std::fprintf(stderr, "%s\n  said %s\n", c.text.c_str(), what.c_str());
        CHECK(what == expected);
    }
}

void an_index_past_the_size_limit_is_not_parsed() {
    native_test::temp_dir dir;
    const std::string path = dir.file("m.zark.index.json");
    // Unlike the other cases, this one reads the index through a descriptor, so size checks on the
    // file itself come into play.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const std::string text = index_text(two_shards + R"(, "weight_map": {"w": "a.zark"})");
    CHECK(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    CHECK(zarkload::read_shard_index(fd, path).weight_map.size() == 1);
    // Zeros after the document: at the limit they are read (and are no
    // JSON); one byte more and the size alone refuses the file.
    std::string what;
    // Growing the file with ftruncate fills it with zero bytes after the JSON. At exactly
    // max_shard_index_bytes, the file is still read, and the zeros are refused as extra data.
    CHECK(::ftruncate(fd, static_cast<off_t>(zarkload::max_shard_index_bytes)) == 0);
    CHECK(kind_thrown([&] { zarkload::read_shard_index(fd, path); }, &what) ==
          zarkload::error_kind::corrupt);
    CHECK(what.find("extra data after the document") != std::string::npos);
    // One byte over the limit, the file is refused from its size alone, before any parsing, and
    // the message states the limit.
    CHECK(::ftruncate(fd, static_cast<off_t>(zarkload::max_shard_index_bytes + 1)) == 0);
    CHECK(kind_thrown([&] { zarkload::read_shard_index(fd, path); }, &what) ==
          zarkload::error_kind::corrupt);
    CHECK(what == path + ": not a valid zarkload shard index: larger than 268435456 bytes");
    ::close(fd);
}

}  // namespace

int main() {
    // The cases run in this order, each printing its name, and the first failed check ends the
    // run.
    const std::pair<const char *, void (*)()> tests[] = {
        {"good_documents_read_back", good_documents_read_back},
        {"bad_documents_are_refused_saying_where", bad_documents_are_refused_saying_where},
        {"deep_nesting_is_refused_without_recursion", deep_nesting_is_refused_without_recursion},
        {"skip_checks_what_it_skips_and_returns_its_text",
         skip_checks_what_it_skips_and_returns_its_text},
        {"good_indexes_name_shards_and_tensors", good_indexes_name_shards_and_tensors},
        {"bad_indexes_are_refused_naming_the_rule", bad_indexes_are_refused_naming_the_rule},
        {"an_index_past_the_size_limit_is_not_parsed", an_index_past_the_size_limit_is_not_parsed},
    };
    return native_test::run_tests(tests);
}
