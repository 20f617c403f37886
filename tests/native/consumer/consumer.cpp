// A program of another project, built against the installed library only:
// it includes nothing but <zarkload/...> headers.
//
//     consumer OUT [MODELS]
//
// writes a container to OUT through the C++ writer and reads it back; then,
// given the directory MODELS (written by the Python package, see
// write_models.py), checks what its models hold: a container, a sharded model
// directory and a container with list metadata.
#include <zarkload/container.h>
#include <zarkload/metadata.h>
#include <zarkload/model.h>
#include <zarkload/version.h>
#include <zarkload/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const std::string &what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// The values write_models.py stores: element i of "ramp" is i * 0.5.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f;
    return v;
}

void check_ramp(const zarkload::container &c, const std::string &name, size_t n) {
    std::vector<float> got(n);
    c.read(name, got.data(), got.size() * sizeof(float));
    expect(got == ramp(n), name + " holds the ramp");
}

void write_and_read(const std::string &path) {
    const std::vector<float> values = ramp(4096);
    zarkload::writer w(path);
    w.set_string("general.name", "consumer");
    w.add_tensor("ramp", "F32", {64, 64}, values.data(), values.size() * sizeof(float),
                 zarkload::compression::zstd, 3, zarkload::checksum_kind::crc32);
    w.finish();

    zarkload::container c = zarkload::container::open(path);
    expect(c.tensor_count() == 1, "one tensor written");
    expect(c.metadata_string("general.name") == std::string("consumer"), "general.name");
    check_ramp(c, "ramp", values.size());
}

void check_python_container(const std::string &path) {
    zarkload::container c = zarkload::container::open(path);
    expect(c.metadata_string("general.name") == std::string("from-python"), "general.name");
    expect(c.metadata_integer("layers") == 2, "layers");
    const zarkload::tensor_info ramp_info = c.tensor("ramp");
    expect(ramp_info.dtype == "F32" && ramp_info.shape == std::vector<uint64_t>{512, 1024},
           "ramp's dtype and shape");
    expect(ramp_info.encoding == zarkload::tensor_encoding::chunked, "ramp is chunked");
    check_ramp(c, "ramp", 512 * 1024);
    std::vector<uint16_t> half(8);
    c.read("half", half.data(), half.size() * sizeof(uint16_t));
    expect(half == std::vector<uint16_t>(8, 0x3c00), "half holds 1.0 as F16");
}

// Layer i holds i + 0.5 * k at flat position k; "embed" holds k.
void check_python_sharded_model(const std::string &directory) {
    const zarkload::model m = zarkload::model::open(directory);
    expect(m.sharded() && m.path() == directory + "/model.zark.index.json", "opened by its index");
    expect(m.containers().size() == 3, "three containers");
    expect(m.metadata_string("general.name") == std::string("sharded-from-python"),
           "general.name");
    std::vector<std::string> names;
    for (const zarkload::tensor_info &t : m.tensors()) names.push_back(t.name);
    expect(names == std::vector<std::string>({"embed", "layers.0.w", "layers.1.w", "layers.2.w"}),
           "every tensor, in the index's order");
    std::vector<float> embed(100);
    m.read("embed", embed.data(), embed.size() * sizeof(float));
    for (size_t k = 0; k < embed.size(); ++k) {
        expect(embed[k] == static_cast<float>(k), "embed's values");
    }
    for (int i = 0; i < 3; ++i) {
        const std::string name = "layers." + std::to_string(i) + ".w";
        const zarkload::tensor_info t = m.tensor(name);
        expect(t.dtype == "F32" && t.shape == std::vector<uint64_t>({64, 64}), name + "'s shape");
        std::vector<float> got(64 * 64);
        m.read(name, got.data(), got.size() * sizeof(float));
        bool same = true;
        for (size_t k = 0; k < got.size(); ++k) same = same && got[k] == i + 0.5f * k;
        expect(same, name + "'s values");
        expect(m.container_of(name).path() == m.container_paths()[i], name + "'s container");
    }
}

// The types the package's writer gives what write_models.py stores.
void check_python_lists(const std::string &path) {
    using zarkload::metadata_type;
    const zarkload::model m = zarkload::model::open(path);
    auto item = [&](const char *key) { return *m.metadata(key); };
    auto array_of = [&](const char *key, metadata_type element, size_t size) {
        const zarkload::metadata_item v = item(key);
        expect(v.type() == metadata_type::array && v.element_type() == element &&
                   v.size() == size,
               std::string(key) + " is an array of " + zarkload::metadata_type_name(element));
        return v;
    };
    const zarkload::metadata_item tokens = array_of("tokens", metadata_type::string, 3);
    expect(tokens.at(0).as_string() == "a" && tokens.at(2).as_string() == "\xc3\xa9", "tokens");
    const zarkload::metadata_item ids = array_of("ids", metadata_type::u32, 3);
    expect(ids.at(1).as_uint64() == 2 && ids.at(2).as_uint64() == 4294967295u, "ids");
    expect(array_of("big", metadata_type::u64, 2).at(1).as_uint64() == 1ull << 40, "big");
    const zarkload::metadata_item negatives = array_of("negatives", metadata_type::i64, 2);
    expect(negatives.at(0).as_int64() == -1 && negatives.at(1).as_int64() == 5, "negatives");
    const zarkload::metadata_item scales = array_of("scales", metadata_type::f64, 2);
    expect(scales.at(0).as_double() == 0.5 && scales.at(1).as_double() == 0.25, "scales");
    array_of("empty", metadata_type::string, 0);
    expect(item("flag").type() == metadata_type::boolean && item("flag").as_bool(), "flag");
    expect(item("ratio").type() == metadata_type::f64 && item("ratio").as_double() == 0.125,
           "ratio");
    expect(item("offset").type() == metadata_type::i64 && item("offset").as_int64() == -7,
           "offset");
    expect(item("layers").type() == metadata_type::u32 && item("layers").as_int64() == 2, "layers");
    expect(item("huge").type() == metadata_type::u64 && item("huge").as_uint64() == 1ull << 63,
           "huge");
}

void check_python_models(const std::string &directory) {
    check_python_container(directory + "/model.zark");
    check_python_sharded_model(directory + "/sharded");
    check_python_lists(directory + "/lists.zark");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: consumer OUT [MODELS]\n");
        return 2;
    }
    expect(std::strcmp(zarkload::version(), ZARKLOAD_VERSION_STRING) == 0,
           "the library is the version of its header");
    try {
        write_and_read(argv[1]);
        if (argc > 2 && argv[2][0] != '\0') check_python_models(argv[2]);
    } catch (const zarkload::error &e) {
        std::fprintf(stderr, "zarkload::error (%s): %s\n", zarkload::error_kind_name(e.kind()),
                     e.what());
        return 1;
    }
    if (failures == 0) std::printf("consumer: all checks passed (zarkload %s)\n", zarkload::version());
    return failures == 0 ? 0 : 1;
}
