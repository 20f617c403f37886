// A program of another project, built against the installed library only:
// it includes nothing but <zarkload/...> headers.
//
//     consumer OUT [MODEL]
//
// writes a container to OUT through the C++ writer and reads it back; then,
// given MODEL (written by the Python package, see write_models.py), checks
// what that file holds.
#include <zarkload/container.h>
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

void check_python_model(const std::string &path) {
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

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: consumer OUT [MODEL]\n");
        return 2;
    }
    expect(std::strcmp(zarkload::version(), ZARKLOAD_VERSION_STRING) == 0,
           "the library is the version of its header");
    try {
        write_and_read(argv[1]);
        if (argc > 2 && argv[2][0] != '\0') check_python_model(argv[2]);
    } catch (const zarkload::error &e) {
        std::fprintf(stderr, "zarkload::error (%s): %s\n", zarkload::error_kind_name(e.kind()),
                     e.what());
        return 1;
    }
    if (failures == 0) std::printf("consumer: all checks passed (zarkload %s)\n", zarkload::version());
    return failures == 0 ? 0 : 1;
}
