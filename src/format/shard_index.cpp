// Reading a shard index: the whole document is checked as strict JSON first,
// then its members against the rules, in the order the rules are given.
#include "format/shard_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "format/json.h"

namespace zarkload {
namespace {

// The text of a value as an index message shows it, cut short.
std::string shown(std::string_view text) {
    constexpr size_t most = 40;
    return text.size() <= most ? std::string(text) : std::string(text.substr(0, most)) + "...";
}

// One member of the document as found. Only what the rules look at is kept:
// a string's text, the strings of an array of strings, the pairs of an object
// of strings (`all_strings` says whether every item or value was one), and
// the text of anything else.
struct member {
    bool present = false;
    json_type type = json_type::null;
    std::string text;
    std::vector<std::string> strings;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool all_strings = true;
};

member read_member(json_cursor &json) {
    member m;
    m.present = true;
    m.type = json.peek();
    switch (m.type) {
    case json_type::string:
        m.text = json.read_string();
        break;
    case json_type::array:
        json.enter_array();
        while (json.next_item()) {
            if (m.all_strings && json.peek() == json_type::string) {
                m.strings.push_back(json.read_string());
            } else {
                m.all_strings = false;
                m.strings.clear();
                json.skip();
            }
        }
        break;
    case json_type::object: {
        json.enter_object();
        std::string key;
        while (json.next_key(key)) {
            if (m.all_strings && json.peek() == json_type::string) {
                m.pairs.emplace_back(std::move(key), json.read_string());
            } else {
                m.all_strings = false;
                m.pairs.clear();
                json.skip();
            }
        }
        break;
    }
    default:
        m.text = std::string(json.skip());
    }
    return m;
}

// A member kept only as its type and its text as written.
member read_text(json_cursor &json) {
    member m;
    m.present = true;
    m.type = json.peek();
    m.text = std::string(json.skip());
    return m;
}

// The members the rules name; every other member is checked and skipped.
struct index_document {
    bool is_object = false;
    member format, version, shards, weight_map, shard_set;
};

index_document read_document(std::string_view text) {
    json_cursor json(text);
    index_document doc;
    if (json.peek() != json_type::object) {
        json.skip();
        json.finish();
        return doc;
    }
    doc.is_object = true;
    json.enter_object();
    std::string key;
    while (json.next_key(key)) {
        member *wanted = key == "format"       ? &doc.format
                         : key == "shards"     ? &doc.shards
                         : key == "weight_map" ? &doc.weight_map
                         : key == "shard_set"  ? &doc.shard_set
                                               : nullptr;
        if (key == "version") {
            doc.version = read_text(json);
        } else if (wanted != nullptr) {
            *wanted = read_member(json);
        } else {
            json.skip();
        }
    }
    json.finish();
    return doc;
}

// Python's json module, which also writes indexes, reads 1 and 1.0 (and 1e0)
// alike; so does this.
bool is_version_one(const member &version) {
    if (version.type != json_type::number) return false;
    const std::string &t = version.text;
    if (t.find_first_of(".eE") == std::string::npos) return t == "1";
    double value = 0;
    const auto [end, status] = std::from_chars(t.data(), t.data() + t.size(), value);
    return status == std::errc() && end == t.data() + t.size() && value == 1.0;
}

[[noreturn]] void fail(const std::string &path, const std::string &what,
                       error_kind kind = error_kind::corrupt) {
    throw error(kind, path + ": not a valid zarkload shard index: " + what);
}

}  // namespace

bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

shard_index parse_shard_index(std::string_view text, const std::string &path) {
    index_document doc;
    try {
        doc = read_document(text);
    } catch (const json_error &e) {
        fail(path, e.what());
    }
    if (!doc.is_object || doc.format.type != json_type::string ||
        doc.format.text != shard_index_format) {
        fail(path, "\"format\" must be \"" + std::string(shard_index_format) + "\"");
    }
    if (!doc.version.present) fail(path, "\"version\" is missing");
    if (!is_version_one(doc.version)) {
        fail(path, "unsupported version " + shown(doc.version.text), error_kind::unsupported);
    }

    shard_index index;
    const member &shards = doc.shards;  // moved out once the checks are done
    bool plain = shards.type == json_type::array && shards.all_strings && !shards.strings.empty();
    for (size_t i = 0; plain && i < shards.strings.size(); ++i) {
        plain = plain_file_name(shards.strings[i]);
    }
    if (!plain) {
        fail(path, "\"shards\" must be a non-empty list of file names in the index's directory");
    }
    std::unordered_map<std::string_view, size_t> position;
    for (size_t i = 0; i < shards.strings.size(); ++i) {
        if (!position.emplace(shards.strings[i], i).second) {
            fail(path, "\"shards\" names a file twice");
        }
    }

    member &weight_map = doc.weight_map;
    bool mapped = weight_map.type == json_type::object && weight_map.all_strings;
    index.weight_map.reserve(weight_map.pairs.size());
    for (size_t i = 0; mapped && i < weight_map.pairs.size(); ++i) {
        auto found = position.find(weight_map.pairs[i].second);
        mapped = found != position.end();
        if (mapped) {
            index.weight_map.emplace_back(std::move(weight_map.pairs[i].first), found->second);
        }
    }
    if (!mapped) fail(path, "\"weight_map\" must map each tensor name to one of \"shards\"");

    const member &shard_set = doc.shard_set;
    if (shard_set.present && shard_set.type != json_type::null) {
        if (shard_set.type != json_type::string || shard_set.text.empty()) {
            fail(path, "\"shard_set\" must be a non-empty string");
        }
        index.shard_set = shard_set.text;
    }
    index.shards = std::move(doc.shards.strings);
    return index;
}

shard_index read_shard_index(int fd, const std::string &path) {
    // One byte past the limit tells a file at the limit from a larger one.
    constexpr uint64_t wanted = max_shard_index_bytes + 1;
    constexpr uint64_t piece = 16ull << 20;
    std::string text;
    for (;;) {
        const size_t had = text.size();
        const uint64_t ask = std::min<uint64_t>(piece, wanted - had);
        if (ask == 0) break;
        text.resize(had + ask);
        const ssize_t got = ::pread(fd, text.data() + had, ask, static_cast<off_t>(had));
        if (got < 0) {
            if (errno == EINTR) {
                text.resize(had);
                continue;
            }
            const int os_error = errno;
            throw error(error_kind::io,
                        path + ": failed to read the shard index: " + std::strerror(os_error),
                        os_error);
        }
        text.resize(had + static_cast<size_t>(got));
        if (got == 0) break;
    }
    if (text.size() > max_shard_index_bytes) {
        fail(path, "larger than " + std::to_string(max_shard_index_bytes) + " bytes");
    }
    return parse_shard_index(text, path);
}

}  // namespace zarkload
