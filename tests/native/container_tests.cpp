// Native tests of the C++ container API: a round trip through the writer and
// the reader (raw, ZSTD and checksummed tensors, metadata of every simple
// type, a non-default alignment), and the kind of every refusal: a damaged
// file is corrupt, a missing one not_found, a bad argument invalid_argument.
// Each case prints its name; any failed check makes the run fail.
#include <zarkload/container.h>
#include <zarkload/writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "check.h"

namespace {

using native_test::kind_thrown;
using native_test::noise;
using native_test::ramp;
using native_test::temp_dir;

// Writes the container the round-trip cases read.
void write_model(const std::string &path, uint64_t alignment = 32) {
    const std::vector<float> w = ramp(4096);
    const std::vector<uint8_t> n = noise(1000);
    const int64_t ids[3] = {-1, 0, 1};
    zarkload::writer out(path, alignment);
    out.set_string("general.name", "tiny");
    out.set_integer("layers", 12);
    out.set_integer("offset", -3);
    out.set_number("rope.theta", 10000.5);
    out.set_bool("tied", true);
    out.set_string("general.name", "tiny-v2");  // replaced in place
    out.add_tensor("w", "F32", {64, 64}, w.data(), w.size() * sizeof(float),
                   zarkload::compression::zstd, 3, zarkload::checksum_kind::sha256);
    out.add_tensor("noise", "U8", {1000}, n.data(), n.size(), zarkload::compression::zstd);
    out.add_tensor("ids", "I64", {3}, ids, sizeof(ids), zarkload::compression::none,
                   3, zarkload::checksum_kind::none);
    out.add_tensor("empty", "F16", {0, 4}, nullptr, 0);
    out.finish();
}

void round_trip_lists_and_reads_every_tensor() {
    temp_dir dir;
    const std::string path = dir.file("model.zark");
    write_model(path, 4096);
    CHECK(dir.names() == std::vector<std::string>{"model.zark"});  // no partial file left

    zarkload::container c = zarkload::container::open(path);
    CHECK(c.tensor_count() == 4);
    const std::vector<zarkload::tensor_info> t = c.tensors();
    CHECK(t[0].name == "w" && t[0].dtype == "F32" && t[0].shape == std::vector<uint64_t>({64, 64}));
    CHECK(t[0].encoding == zarkload::tensor_encoding::zstd);
    CHECK(t[0].logical_nbytes == 4096 * 4 && t[0].stored_nbytes < t[0].logical_nbytes);
    CHECK(t[0].checksum == "sha256");
    // Noise does not compress: it is stored raw, with the default CRC-32.
    CHECK(t[1].encoding == zarkload::tensor_encoding::raw && t[1].stored_nbytes == 1000);
    CHECK(t[1].checksum == "crc32");
    CHECK(t[2].checksum == "none" && t[2].logical_nbytes == 24);
    CHECK(t[3].logical_nbytes == 0 && t[3].shape == std::vector<uint64_t>({0, 4}));

    CHECK(c.metadata_keys() == std::vector<std::string>({"general.name", "layers", "offset",
                                                        "rope.theta", "tied",
                                                        "general.alignment"}));
    CHECK(c.metadata_string("general.name") == std::string("tiny-v2"));
    CHECK(c.metadata_integer("layers") == 12 && c.metadata_integer("offset") == -3);
    CHECK(c.metadata_integer("general.alignment") == 4096);
    CHECK(c.metadata_number("rope.theta") == 10000.5);
    CHECK(!c.metadata_string("layers") && !c.metadata_integer("absent"));

    std::vector<float> w(4096);
    CHECK(c.read("w", w.data(), w.size() * sizeof(float)) == 4096 * 4);
    CHECK(w == ramp(4096));
    std::vector<uint8_t> n(1000);
    c.read(*c.find("noise"), n.data(), n.size());
    CHECK(n == noise(1000));
    int64_t ids[3] = {};
    c.read("ids", ids, sizeof(ids));
    CHECK(ids[0] == -1 && ids[1] == 0 && ids[2] == 1);
    CHECK(c.read("empty", nullptr, 0) == 0);
    CHECK(!c.find("absent"));

    // The same container through a descriptor the caller owns.
    int fd = ::open(path.c_str(), O_RDONLY);
    {
        zarkload::container by_fd = zarkload::container::open_fd(fd, "by-descriptor");
        std::vector<uint8_t> again(1000);
        by_fd.read("noise", again.data(), again.size());
        CHECK(again == n);
    }
    CHECK(fcntl(fd, F_GETFD) != -1);  // still open: the caller's
    close(fd);
}

// Cuts or damages a byte of the file at `path`.
void truncate_to(const std::string &path, off_t size) { CHECK(truncate(path.c_str(), size) == 0); }
void flip_byte(const std::string &path, off_t offset) {
    int fd = ::open(path.c_str(), O_RDWR);
    uint8_t b = 0;
    CHECK(pread(fd, &b, 1, offset) == 1);
    b ^= 0x40;
    CHECK(pwrite(fd, &b, 1, offset) == 1);
    close(fd);
}

void damaged_files_are_corrupt() {
    temp_dir dir;
    const std::string path = dir.file("model.zark");
    write_model(path);
    struct stat st;
    stat(path.c_str(), &st);

    // A payload byte of the raw, CRC-32-checked tensor: the open succeeds
    // (no payload is read), the read fails its checksum.
    {
        zarkload::container c = zarkload::container::open(path);
        flip_byte(path, st.st_size - 24 - 1000 + 10);  // "noise" comes before "ids" (24 bytes)
        std::vector<uint8_t> n(1000);
        std::string what;
        CHECK(kind_thrown([&] { c.read("noise", n.data(), n.size()); }, &what) ==
              zarkload::error_kind::corrupt);
        CHECK(what.find("noise") != std::string::npos);
    }
    // Cut inside the payloads, then inside the header.
    truncate_to(path, st.st_size - 8);
    CHECK(kind_thrown([&] { zarkload::container::open(path); }) == zarkload::error_kind::corrupt);
    truncate_to(path, 30);
    CHECK(kind_thrown([&] { zarkload::container::open(path); }) == zarkload::error_kind::corrupt);
    flip_byte(path, 0);  // the magic
    std::string what;
    CHECK(kind_thrown([&] { zarkload::container::open(path); }, &what) ==
          zarkload::error_kind::corrupt);
    CHECK(what == path + ": invalid ZARK magic");
}

void missing_files_are_not_found() {
    temp_dir dir;
    try {
        zarkload::container::open(dir.file("absent.zark"));
        CHECK(!"an error");
    } catch (const zarkload::error &e) {
        CHECK(e.kind() == zarkload::error_kind::not_found);
        CHECK(e.os_error() == ENOENT);
    }
    CHECK(kind_thrown([&] { zarkload::container::open_fd(-1, "nothing"); }) ==
          zarkload::error_kind::io);
}

void bad_arguments_are_invalid() {
    temp_dir dir;
    const std::string path = dir.file("model.zark");
    const float v[6] = {};
    using k = zarkload::error_kind;
    CHECK(kind_thrown([&] { zarkload::writer(path, 0); }) == k::invalid_argument);
    {
        zarkload::writer w(path);
        std::string what;
        CHECK(kind_thrown([&] { w.add_tensor("v", "F32", {2, 2}, v, sizeof(v)); }, &what) ==
              k::invalid_argument);
        CHECK(what.find("make 16 bytes, not 24") != std::string::npos);
        CHECK(kind_thrown([&] { w.add_tensor("v", "NOPE", {6}, v, sizeof(v)); }) ==
              k::invalid_argument);
        CHECK(kind_thrown([&] { w.add_tensor("v", "F32", {6}, nullptr, sizeof(v)); }) ==
              k::invalid_argument);
        CHECK(kind_thrown([&] { w.set_unsigned("general.alignment", 64); }) == k::invalid_argument);
        CHECK(kind_thrown([&] { w.set_string("zark.moe.n_experts", "8"); }) == k::invalid_argument);
        w.add_tensor("v", "F32", {6}, v, sizeof(v));
        CHECK(kind_thrown([&] { w.add_tensor("v", "F32", {6}, v, sizeof(v)); }, &what) ==
              k::invalid_argument);
        CHECK(what == path + ": duplicate tensor name: v");
        w.finish();
        CHECK(kind_thrown([&] { w.finish(); }) == k::invalid_argument);
        CHECK(kind_thrown([&] { w.set_bool("late", true); }) == k::invalid_argument);
    }
    zarkload::container c = zarkload::container::open(path);
    float out[6];
    CHECK(kind_thrown([&] { c.read("v", out, sizeof(out) - 1); }) == k::invalid_argument);
    CHECK(kind_thrown([&] { c.read(size_t{1}, out, sizeof(out)); }) == k::invalid_argument);
    CHECK(kind_thrown([&] { c.read("absent", out, sizeof(out)); }) == k::not_found);
}

// What the reader refuses, the writer refuses first, in the reader's words,
// and leaves nothing behind: not the container, not its partial file.
void records_the_reader_refuses_are_never_written() {
    temp_dir dir;
    const std::string path = dir.file("model.zark");
    const uint8_t b[2] = {1, 2};
    zarkload::writer w(path);
    w.add_tensor(std::string("w\xff", 2), "U8", {2}, b, 2);
    std::string what;
    CHECK(kind_thrown([&] { w.finish(); }, &what) == zarkload::error_kind::invalid_argument);
    CHECK(what == path + ": tensor name is not valid UTF-8: 'w\\xff'");
    CHECK(dir.names().empty());
}

// The writer covers every byte before the payloads with its checksums: a
// flipped bit of the alignment's key, which would move every payload, is
// refused when the file is opened.
void a_damaged_alignment_is_refused() {
    temp_dir dir;
    const std::string path = dir.file("model.zark");
    write_model(path, 4096);
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string head(4096, '\0');
    CHECK(::pread(fd, head.data(), head.size(), 0) == 4096);
    ::close(fd);
    flip_byte(path, static_cast<off_t>(head.find("general.alignment")));
    std::string what;
    CHECK(kind_thrown([&] { zarkload::container::open(path); }, &what) ==
          zarkload::error_kind::corrupt);
    CHECK(what == path + ": header checksum mismatch: the header, the metadata or a directory "
                         "is damaged");
}

// Little-endian fields appended by hand: an independent second writing of
// the layout, for files our writers never produce.
struct layout_bytes {
    std::string bytes;
    void u32(uint32_t v) { bytes.append(reinterpret_cast<const char *>(&v), 4); }
    void u64(uint64_t v) { bytes.append(reinterpret_cast<const char *>(&v), 8); }
    void text(const std::string &s) { u32(static_cast<uint32_t>(s.size())), bytes += s; }
    void key(const std::string &s) { u64(s.size()), bytes += s; }
};

// `logical` stored as byte planes of `width`-byte elements.
std::string planes(const std::string &logical, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i) {
        for (size_t j = i; j < logical.size(); j += width) out += logical[j];
    }
    return out;
}

// A byte-shuffled uncompressed tensor by a size other than its element's,
// and a chunked tensor with a byte-shuffled raw chunk beside a plain one.
void shuffled_layouts_of_other_producers_are_decoded() {
    temp_dir dir;
    const std::string path = dir.file("shuffled.zark");
    std::string w(24, '\0'), c(16, '\0');
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char>(i * 11 + 1);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(200 - i * 3);
    layout_bytes f;
    f.bytes = "ZARK";
    f.u32(1), f.u64(2), f.u64(2);
    f.key("zark.chunk_directory.count"), f.u32(4), f.u32(2);
    f.key("zark.chunk_directory.format"), f.u32(11), f.key("v1");
    // w: F32 [2, 3], tensor flags 2 (byte-shuffled), shuffle size 3.
    f.text("w"), f.u32(4 | 16), f.u32(2), f.u64(3), f.u64(2), f.text("F32"), f.u64(0);
    f.u32(2), f.u32(3);
    // c: F32 [4], chunked, shuffle size 4.
    f.text("c"), f.u32(1 | 2 | 16), f.u32(1), f.u64(4), f.text("F32"), f.u64(0);
    f.text("chunked_raw_dense"), f.u64(0), f.u32(4);
    for (uint32_t chunk = 0; chunk < 2; ++chunk) {
        f.u32(1), f.u32(chunk), f.u64(8 * chunk), f.u64(8), f.u64(24 + 8 * chunk), f.u64(8);
        f.u32(0), f.u32(chunk == 0 ? 2 : 0), f.u32(0), f.u32(0);
        f.bytes += std::string(32, '\0');
    }
    f.bytes += std::string((32 - f.bytes.size() % 32) % 32, '\0');
    f.bytes += planes(w, 3) + planes(c.substr(0, 8), 4) + c.substr(8);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(::write(fd, f.bytes.data(), f.bytes.size()) == static_cast<ssize_t>(f.bytes.size()));
    ::close(fd);

    zarkload::container file = zarkload::container::open(path);
    CHECK(file.tensor("w").encoding == zarkload::tensor_encoding::raw);
    CHECK(file.tensor("w").byte_shuffled && file.tensor("c").byte_shuffled);
    std::string got_w(24, '\0'), got_c(16, '\0');
    CHECK(file.read("w", got_w.data(), got_w.size()) == 24);
    CHECK(file.read("c", got_c.data(), got_c.size()) == 16);
    CHECK(got_w == w);
    CHECK(got_c == c);
}

}  // namespace

int main() {
    const std::pair<const char *, void (*)()> tests[] = {
        {"round_trip_lists_and_reads_every_tensor", round_trip_lists_and_reads_every_tensor},
        {"damaged_files_are_corrupt", damaged_files_are_corrupt},
        {"missing_files_are_not_found", missing_files_are_not_found},
        {"bad_arguments_are_invalid", bad_arguments_are_invalid},
        {"records_the_reader_refuses_are_never_written",
         records_the_reader_refuses_are_never_written},
        {"shuffled_layouts_of_other_producers_are_decoded",
         shuffled_layouts_of_other_producers_are_decoded},
        {"a_damaged_alignment_is_refused", a_damaged_alignment_is_refused},
    };
    return native_test::run_tests(tests);
}
