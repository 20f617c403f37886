// Prints what the C++ API reads from a model, as one JSON document, for the
// Python tests to hold against what the Python package reads
// (tests/test_api_model.py builds it against the package's library):
//
//     dump_model PATH
//
// {"path": ..., "sharded": ..., "containers": [...],
//  "tensors": [{"name", "dtype", "shape", "container", "hex"}, ...],
//  "metadata": [[key, value], ...]}, a value written as
// {"type": "u8", "value": 255} or {"type": "array", "element": "u32",
// "items": [value, ...]}. A failure prints {"error": {"kind", "message"}}
// and exits with status 1.
#include <zarkload/error.h>
#include <zarkload/metadata.h>
#include <zarkload/model.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", b);
            out += escape;
        } else {
            out += c;  // UTF-8 passes through
        }
    }
    return out + "\"";
}

std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char text[40];
    std::snprintf(text, sizeof(text), "%.17g", v);
    // A float stays a float in JSON ("-0" would read back as the integer 0).
    const std::string out = text;
    return out.find_first_of(".e") == std::string::npos ? out + ".0" : out;
}

std::string value_json(const zarkload::metadata_item &v) {
    std::string out = std::string("{\"type\": \"") + zarkload::metadata_type_name(v.type()) + "\"";
    if (v.type() == zarkload::metadata_type::array) {
        out += std::string(", \"element\": \"") +
               zarkload::metadata_type_name(v.element_type()) + "\", \"items\": [";
        const std::vector<zarkload::metadata_item> items = v.items();
        for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + value_json(items[i]);
        return out + "]}";
    }
    out += ", \"value\": ";
    if (v.is_integer()) {
        out += v.type() == zarkload::metadata_type::u64 ? std::to_string(v.as_uint64())
                                                        : std::to_string(v.as_int64());
    } else if (v.is_float()) {
        out += number(v.as_double());
    } else if (v.type() == zarkload::metadata_type::boolean) {
        out += v.as_bool() ? "true" : "false";
    } else {
        out += quoted(v.as_string());
    }
    return out + "}";
}

std::string hex(const std::vector<unsigned char> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string dump(const std::string &path) {
    const zarkload::model m = zarkload::model::open(path);
    std::string out = "{\"path\": " + quoted(m.path()) +
                      ", \"sharded\": " + (m.sharded() ? "true" : "false") + ", \"containers\": [";
    const std::vector<std::string> containers = m.container_paths();
    for (size_t i = 0; i < containers.size(); ++i) out += (i ? ", " : "") + quoted(containers[i]);
    out += "], \"tensors\": [";
    bool first = true;
    for (const zarkload::tensor_info &t : m.tensors()) {
        std::vector<unsigned char> bytes(t.logical_nbytes);
        m.read(t.name, bytes.data(), bytes.size());
        std::string shape;
        for (size_t i = 0; i < t.shape.size(); ++i) {
            shape += (i ? ", " : "") + std::to_string(t.shape[i]);
        }
        out += std::string(first ? "" : ", ") + "{\"name\": " + quoted(t.name) +
               ", \"dtype\": " + quoted(t.dtype) + ", \"shape\": [" + shape +
               "], \"container\": " + quoted(m.container_of(t.name).path()) +
               ", \"hex\": \"" + hex(bytes) + "\"}";
        first = false;
    }
    out += "], \"metadata\": [";
    first = true;
    for (const std::string &key : m.metadata_keys()) {
        out += std::string(first ? "" : ", ") + "[" + quoted(key) + ", " +
               value_json(*m.metadata(key)) + "]";
        first = false;
    }
    return out + "]}";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dump_model PATH\n");
        return 2;
    }
    try {
        std::printf("%s\n", dump(argv[1]).c_str());
    } catch (const zarkload::error &e) {
        std::printf("{\"error\": {\"kind\": \"%s\", \"message\": %s}}\n",
                    zarkload::error_kind_name(e.kind()), quoted(e.what()).c_str());
        return 1;
    }
    return 0;
}
