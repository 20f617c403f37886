// Native tests of a damaged container read through the C++ API, by layout
// (raw with a CRC-32, one ZSTD frame, ZSTD chunks, a byte-shuffled frame) and
// damage (cut short, a flipped payload byte, a flipped directory byte): every
// failure is a zarkload::error of kind corrupt whose message starts with the
// file's path. A device read without a GPU runtime is unsupported, and names
// the file and the tensor too.
#include <zarkload/container.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "check.h"
#include "writer/streaming_writer.h"

namespace {

using native_test::ramp;
using native_test::temp_dir;

struct layout {
    const char *name;
    zarkload::storage_request storage;
};

std::vector<layout> layouts() {
    zarkload::storage_request raw, zstd, chunked, shuffled;
    raw.checksum_type = zarkload::checksum_crc32;
    zstd.codec = chunked.codec = shuffled.codec = zarkload::codec_zstd;
    chunked.chunk_size = 16384;
    shuffled.shuffle = 4;
    return {{"raw", raw}, {"zstd", zstd}, {"zstd-chunked", chunked}, {"shuffled", shuffled}};
}

// Writes "weights" (64 Ki floats) stored as `l` asks; returns the bytes.
std::string write_layout(const std::string &path, const layout &l, const std::vector<float> &w) {
    zarkload::tensor_input t;
    t.record.name = "weights";
    t.record.logical_dtype = "F32";
    t.record.shape = {w.size()};
    t.data = reinterpret_cast<const uint8_t *>(w.data());
    t.data_size = w.size() * sizeof(float);
    t.storage = l.storage;
    zarkload::streaming_writer out(path, 32, 1, false);
    out.add_tensor(t);
    const uint64_t header_length = out.write({}).header_length;
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    ::fstat(fd, &st);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    CHECK(::pread(fd, bytes.data(), bytes.size(), 0) == st.st_size);
    ::close(fd);
    CHECK(bytes.size() > header_length);
    return bytes;
}

void put(const std::string &path, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string flipped(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

// Opens and reads `path`; the kind and message of what that throws.
zarkload::error_kind read_failure(const std::string &path, std::string &what) {
    return native_test::kind_thrown(
        [&] {
            zarkload::container c = zarkload::container::open(path);
            std::vector<float> out(c.tensor("weights").logical_nbytes / sizeof(float));
            c.read("weights", out.data(), out.size() * sizeof(float));
        },
        &what);
}

void every_damage_of_every_layout_is_corrupt() {
    temp_dir dir;
    const std::vector<float> w = ramp(1 << 16);
    for (const layout &l : layouts()) {
        const std::string clean = dir.file("clean.zark");
        const std::string bytes = write_layout(clean, l, w);
        const size_t name_at = bytes.find("weights");
        // The file ends with the last payload (or chunk).
        const std::pair<const char *, std::string> damages[] = {
            {"truncated", bytes.substr(0, bytes.size() - 100)},
            {"payload-flipped", flipped(bytes, bytes.size() - 20)},
            {"directory-flipped", flipped(bytes, name_at + 2)},
        };
        for (const auto &[damage, damaged] : damages) {
            const std::string path = dir.file("damaged.zark");
            put(path, damaged);
            std::string what;
            const zarkload::error_kind kind = read_failure(path, what);
            CHECK(kind == zarkload::error_kind::corrupt);
            CHECK(what.compare(0, path.size() + 2, path + ": ") == 0);
        }
    }
}

void a_device_read_without_a_gpu_runtime_is_unsupported() {
    temp_dir dir;
    const std::vector<float> w = ramp(1 << 16);
    for (const layout &l : layouts()) {
        const std::string path = dir.file("clean.zark");
        write_layout(path, l, w);
        zarkload::container c = zarkload::container::open(path);
        std::string what;
        CHECK(native_test::kind_thrown([&] { c.read_to_device(0, 4096, w.size() * 4); },
                                       &what) == zarkload::error_kind::unsupported);
        CHECK(what == path + ": tensor weights: ZARK decode destination is GPU but GPU runtime "
                             "is not loaded");
    }
}

}  // namespace

int main() {
    const std::pair<const char *, void (*)()> tests[] = {
        {"every_damage_of_every_layout_is_corrupt", every_damage_of_every_layout_is_corrupt},
        {"a_device_read_without_a_gpu_runtime_is_unsupported",
         a_device_read_without_a_gpu_runtime_is_unsupported},
    };
    return native_test::run_tests(tests);
}
