// Native tests of the core's payload layer, below the C++ API: digests
// against known values, and payload decodes (raw, ZSTD, chunked) from a real
// file into caller memory, with the error kind of each refusal. Each case
// prints its name; the first failed check ends the run with a non-zero status.
#include "base/checksum.h"
#include "base/error.h"
#include "format/container.h"
#include "format/vocabulary.h"
#include "payload/chunk_decoder.h"
#include "payload/payload_decoder.h"
#include "payload/payload_digest.h"

#include <zstd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "check.h"

namespace {

using native_test::kind_thrown;

// A temporary file holding `bytes`, removed when the test ends.
class temp_file {
public:
    // mkstemp rewrites the trailing XXXXXX of path_ in place, so path_ must be a writable array.
    // Failing to create the file, or writing fewer bytes than asked, prints the reason and exits
    // with status 2 instead of throwing. If fd_ is negative, write is never called.
    explicit temp_file(const std::string &bytes) {
        fd_ = mkstemp(path_);
        ssize_t size = static_cast<ssize_t>(bytes.size());
        if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != size) {
            std::perror("temp_file");
            std::exit(2);
        }
    }
    // Closing and unlinking here means fd() and path() are only usable while the temp_file is
    // alive, which is the whole body of one test.
    ~temp_file() {
        close(fd_);
        unlink(path_);
    }
    int fd() const { return fd_; }
    std::string path() const { return path_; }

private:
    // Thirty-two bytes hold the 25-character template and its terminator; mkstemp needs the six
    // X's at the very end.
    char path_[32] = "/tmp/zarkload-test-XXXXXX";
    int fd_ = -1;
};

// Builds a checksum field of checksum_field_size bytes. The CRC-32 of bytes fills the first four,
// least significant byte first, and the rest stay zero. For example, 0x11223344 is stored as 44 33
// 22 11 00 ...
std::string crc32_field(const std::string &bytes) {
    std::string field(zarkload::checksum_field_size, '\0');
    uint32_t crc = zarkload::crc32_extend(0, bytes.data(), bytes.size());
    for (int i = 0; i < 4; ++i) field[i] = static_cast<char>(crc >> (8 * i));
    return field;
}

// The buffer starts at ZSTD_compressBound, which is big enough for any level-1 frame of this
// input, and is then cut to the n bytes the frame really uses.
std::string zstd(const std::string &bytes) {
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 1);
    frame.resize(n);
    return frame;
}

// Byte i is (i * 7) % 251, so i = 36 gives 252 % 251 = 1. The sequence repeats only every 251
// bytes, so data copied to an offset that is not a multiple of 251 no longer matches.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 251);
    return s;
}

void digests_match_known_values() {
    // 0xCBF43926 is the standard CRC-32 check value for "123456789". head is the first four bytes
    // of the SHA-256 of "abc".
    CHECK(zarkload::crc32_extend(0, "123456789", 9) == 0xCBF43926u);
    zarkload::sha256_digest d = zarkload::sha256_bytes("abc", 3);
    const uint8_t head[4] = {0xba, 0x78, 0x16, 0xbf};
    CHECK(std::memcmp(d.data(), head, 4) == 0);
}

struct decode_case {
    const char *name;
    bool compressed;
    bool checksummed;
};

// Each row of the table tries one mix of compression and checksum on the same 10000 logical bytes.
void whole_payloads_decode_into_caller_memory() {
    const std::string logical = pattern(10000);
    for (const decode_case &c : {decode_case{"raw", false, false}, {"raw+crc", false, true},
                                 {"zstd", true, false}, {"zstd+crc", true, true}}) {
        std::string stored = c.compressed ? zstd(logical) : logical;
        // The six bytes of "header" come before the payload in the file, which is why 6 is given
        // as the first argument of describe_payload below. For the checksummed rows, the CRC
        // covers the stored bytes, compressed or not, rather than the logical ones.
        temp_file file("header" + stored);
        zarkload::stored_payload p = zarkload::describe_payload(
            6, stored.size(), logical.size(), c.compressed ? zarkload::flag_compressed : 0,
            c.compressed ? zarkload::codec_zstd : zarkload::codec_none, 0,
            c.checksummed ? zarkload::checksum_crc32 : zarkload::checksum_none,
            c.checksummed ? crc32_field(stored) : std::string(32, '\0'),
            zarkload::tensor_payload_words);
        // The decoder writes straight into this buffer, sized to the logical length, whose address
        // is passed as a plain integer.
        std::string out(logical.size(), '\0');
        zarkload::decode_payload_fd(file.fd(), file.path(), c.name, p, "payload",
                                    reinterpret_cast<uint64_t>(out.data()), false);
        CHECK(out == logical);
    }
}

void chunks_land_at_their_logical_offsets() {
    const std::string logical = pattern(300);
    // The file holds 100 raw bytes followed by a ZSTD frame of the other 200. Chunk 1 is read from
    // payload offset first.size() = 100 and lands at logical offset 100, so 100 + 200 covers all
    // 300 bytes of out.
    std::string first = logical.substr(0, 100), second = zstd(logical.substr(100));
    temp_file file(first + second);
    std::vector<zarkload::chunk_record> chunks(2);
    chunks[0].chunk_id = 0;
    chunks[0].logical_size = 100;
    chunks[0].stored_size = first.size();
    chunks[1].chunk_id = 1;
    chunks[1].logical_offset = 100;
    chunks[1].logical_size = 200;
    chunks[1].payload_offset = first.size();
    chunks[1].stored_size = second.size();
    chunks[1].codec = zarkload::codec_zstd;
    chunks[1].flags = zarkload::flag_compressed;
    std::string out(logical.size(), '\0');
    zarkload::decode_chunks_fd(file.fd(), file.path(), "c", 0, chunks, logical.size(), 0,
                               reinterpret_cast<uint64_t>(out.data()), false);
    CHECK(out == logical);
}

void refusals_carry_their_kind() {
    const std::string logical = pattern(64);
    temp_file file(logical);
    std::string out(64, '\0');
    const uint64_t into = reinterpret_cast<uint64_t>(out.data());
    // A field of 32 zero bytes selects checksum_none, and any other field selects checksum_crc32.
    // That is why the 31-byte zero field further down goes in as a CRC-32 field of the wrong size.
    auto decode = [&](uint32_t flags, uint32_t codec, std::string field, uint64_t stored,
                      uint64_t destination) {
        zarkload::stored_payload p = zarkload::describe_payload(
            0, stored, 64, flags, codec, 0,
            field == std::string(32, '\0') ? zarkload::checksum_none : zarkload::checksum_crc32,
            field, zarkload::tensor_payload_words);
        zarkload::decode_payload_fd(file.fd(), file.path(), "w", p, "payload", destination,
                                    false);
    };
    // Flipping one bit of the stored CRC leaves the data intact, so only the checksum comparison
    // can refuse it.
    std::string wrong_crc = crc32_field(logical);
    wrong_crc[0] ^= 1;
    const std::string none(32, '\0');
    CHECK(kind_thrown([&] { decode(0, 0, wrong_crc, 64, into); }) ==
          zarkload::error_kind::corrupt);
    CHECK(kind_thrown([&] { decode(zarkload::flag_compressed, 1, none, 64, into); }) ==
          zarkload::error_kind::corrupt);  // not a ZSTD frame
    // The codec number 7 is refused as unsupported, a different error kind from a payload that is
    // merely damaged.
    CHECK(kind_thrown([&] { decode(zarkload::flag_compressed, 7, none, 64, into); }) ==
          zarkload::error_kind::unsupported);
    // A stored size of 128 against a 64-byte file has to be reported as corrupt, not as a short
    // read.
    CHECK(kind_thrown([&] { decode(0, 0, none, 128, into); }) ==
          zarkload::error_kind::corrupt);  // the file ends before the payload does
    // A destination address of zero is refused as a bad argument before any data is decoded.
    CHECK(kind_thrown([&] { decode(0, 0, none, 64, 0); }) ==
          zarkload::error_kind::invalid_argument);
    CHECK(kind_thrown([&] { decode(0, 0, std::string(31, '\0'), 64, into); }) ==
          zarkload::error_kind::invalid_argument);
    // The range given by 65 and 64 falls past the end of the 64-byte file, and that is reported as
    // corrupt rather than as an io error.
    CHECK(kind_thrown([&] { zarkload::payload_crc32_fd(file.fd(), file.path(), 65, 64); }) ==
          zarkload::error_kind::corrupt);
}

void a_closed_descriptor_is_an_io_error_with_its_errno() {
    temp_file file(pattern(16));
    // Closing a dup of the descriptor leaves a number that no longer refers to an open file, while
    // the temp_file's own descriptor stays usable for cleanup.
    int fd = dup(file.fd());
    close(fd);
    try {
        zarkload::payload_crc32_fd(fd, file.path(), 0, 16);
        // Reached only if no exception was thrown. The negation of a string literal is false, so
        // this check fails.
        CHECK(!"an error");
    } catch (const zarkload::error &e) {
        CHECK(e.kind() == zarkload::error_kind::io);
        CHECK(e.os_error() == EBADF);
    }
}

}  // namespace

int main() {
    // Each entry pairs the name that is printed with the case to run. run_tests stops at the first
    // failed check.
    const std::pair<const char *, void (*)()> tests[] = {
        {"digests_match_known_values", digests_match_known_values},
        {"whole_payloads_decode_into_caller_memory", whole_payloads_decode_into_caller_memory},
        {"chunks_land_at_their_logical_offsets", chunks_land_at_their_logical_offsets},
        {"refusals_carry_their_kind", refusals_carry_their_kind},
        {"a_closed_descriptor_is_an_io_error_with_its_errno",
         a_closed_descriptor_is_an_io_error_with_its_errno},
    };
    return native_test::run_tests(tests);
}
