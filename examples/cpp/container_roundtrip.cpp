// Writes a small ZARK container through zarkload's C++ API, opens it again,
// lists its tensors and metadata, reads every tensor back into the program's
// own memory and compares it with what was written. No Python is involved.
#include <zarkload/container.h>
#include <zarkload/writer.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array. The
    // container is written into this new directory, which is removed again at the end.
    char dir[] = "/tmp/zarkload-example-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string path = std::string(dir) + "/model.zark";

    // There are 1000 x 64 = 64000 floats, 256000 logical bytes. The values cycle through only 97
    // steps of 0.25, so the ZSTD frame requested below has a repeating pattern to shrink.
    std::vector<float> embed(1000 * 64);
    for (size_t i = 0; i < embed.size(); ++i) embed[i] = static_cast<float>(i % 97) * 0.25f;
    std::vector<uint16_t> bias(64, 0x3c00);  // 1.0 as F16

    int status = 0;
    try {
        zarkload::writer w(path);
        w.set_string("general.name", "tiny");
        w.set_integer("layers", 2);
        w.add_tensor("embed", "F32", {1000, 64}, embed.data(), embed.size() * sizeof(float),
                     zarkload::compression::zstd, 3, zarkload::checksum_kind::crc32);
        // The bias tensor takes the defaults: stored raw, with a CRC-32 checksum.
        w.add_tensor("bias", "F16", {64}, bias.data(), bias.size() * sizeof(uint16_t));
        w.finish();

        // The container is opened only after finish() has renamed the file into place at `path`.
        zarkload::container c = zarkload::container::open(path);
        std::printf("%s: %s, %lld layers\n", path.c_str(),
                    c.metadata_string("general.name").value_or("?").c_str(),
                    static_cast<long long>(c.metadata_integer("layers").value_or(0)));
        // This array is indexed by tensor_encoding's value, so its order must stay raw, zstd,
        // chunked, as the enum declares.
        const char *encodings[] = {"raw", "zstd", "chunked"};
        for (const zarkload::tensor_info &t : c.tensors()) {
            std::string shape;
            // Dimensions are joined with "x", so shape {1000, 64} prints as "1000x64" and {64} as
            // "64".
            for (uint64_t d : t.shape) shape += (shape.empty() ? "" : "x") + std::to_string(d);
            std::printf("  %-6s %-4s %-8s %-4s %8llu -> %8llu bytes, %s\n", t.name.c_str(),
                        t.dtype.c_str(), shape.c_str(),
                        encodings[static_cast<int>(t.encoding)],
                        static_cast<unsigned long long>(t.stored_nbytes),
                        static_cast<unsigned long long>(t.logical_nbytes), t.checksum.c_str());
        }
        std::vector<float> embed_back(embed.size());
        std::vector<uint16_t> bias_back(bias.size());
        c.read("embed", embed_back.data(), embed_back.size() * sizeof(float));
        c.read("bias", bias_back.data(), bias_back.size() * sizeof(uint16_t));
        // Vector equality compares element by element. The floats are compared exactly, since a
        // read must give back the very bytes written.
        if (embed_back != embed || bias_back != bias) {
            std::fprintf(stderr, "read back differs from what was written\n");
            status = 1;
        } else {
            std::printf("every tensor reads back as written\n");
        }
    } catch (const zarkload::error &e) {
        std::fprintf(stderr, "zarkload error (%s): %s\n", zarkload::error_kind_name(e.kind()),
                     e.what());
        status = 1;
    }
    // Cleanup runs after a zarkload::error as well, because the catch only sets the status and
    // falls through.
    unlink(path.c_str());
    rmdir(dir);
    return status;
}
