// Decodes a ZSTD-compressed, CRC-32-checked payload from a file into the
// program's own memory, through zarkload's C++ API, with no Python involved.
//
// The payload is written here first, as a container's writer would store it:
// the ZSTD frame of 1024 float32 values, its CRC-32 in the checksum field.
#include <zarkload/payload.h>

#include <zstd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
    std::vector<float> values(1024);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
    const size_t logical = values.size() * sizeof(float);

    std::vector<char> frame(ZSTD_compressBound(logical));
    size_t stored = ZSTD_compress(frame.data(), frame.size(), values.data(), logical, 3);
    if (ZSTD_isError(stored)) return 1;

    char path[] = "/tmp/zarkload-example-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, frame.data(), stored) != static_cast<ssize_t>(stored)) return 1;

    std::string checksum(zarkload::checksum_field_size, '\0');
    uint32_t crc = zarkload::crc32_extend(0, frame.data(), stored);
    for (int i = 0; i < 4; ++i) checksum[i] = static_cast<char>(crc >> (8 * i));

    std::vector<float> out(values.size());
    int status = 0;
    try {
        zarkload::stored_payload payload = zarkload::describe_payload(
            0, stored, logical, zarkload::flag_compressed, zarkload::codec_zstd, 0,
            zarkload::checksum_crc32, checksum, zarkload::tensor_payload_words);
        zarkload::decode_payload_fd(fd, path, "values", payload,
                                    zarkload::tensor_payload_words.label,
                                    reinterpret_cast<uint64_t>(out.data()), false);
        std::printf("decoded %zu values from %zu stored bytes; last = %g\n", out.size(), stored,
                    static_cast<double>(out.back()));
        status = out == values ? 0 : 1;
    } catch (const zarkload::error &e) {
        std::fprintf(stderr, "%s (kind %s)\n", e.what(), zarkload::error_kind_name(e.kind()));
        status = 1;
    }
    close(fd);
    unlink(path);
    return status;
}
