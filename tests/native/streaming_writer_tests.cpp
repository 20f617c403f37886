// Native tests of the streaming container writer, driven with C++ records
// alone: tensors from memory and from a file descriptor, chunked and
// compressed, with segment and MoE directories, read back through the C++
// API; and every refusal made, in the parser's words, before the output
// exists.
#include <zarkload/container.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "writer/streaming_writer.h"

namespace {

using native_test::kind_thrown;
using native_test::noise;
using native_test::ramp;
using native_test::temp_dir;

// Builds a one-dimensional F32 tensor whose data pointer refers to the vector's own storage, so
// the vector must outlive the input. Its size is count times four: the 16 floats used in the
// refusal test give 64 bytes.
zarkload::tensor_input memory_tensor(const std::string &name, const std::vector<float> &values) {
    zarkload::tensor_input t;
    t.record.name = name;
    t.record.logical_dtype = "F32";
    t.record.shape = {values.size()};
    t.data = reinterpret_cast<const uint8_t *>(values.data());
    t.data_size = values.size() * sizeof(float);
    return t;
}

// Writes one chunked, compressed tensor from memory and one plain tensor from a file descriptor,
// with segment, MoE and metadata entries. It then reopens the output through the container API and
// checks both tensors, the metadata and the directory counts.
void streams_memory_and_file_tensors_with_their_directories() {
    temp_dir dir;
    const std::string path = dir.file("s.zark"), source = dir.file("source.bin");
    const std::vector<float> a = ramp(4096);
    const std::vector<uint8_t> b = noise(1000);
    // The seven 0xEE bytes sit before the real data, so reading at the right source offset is what
    // makes b come back intact.
    std::vector<uint8_t> file(7, 0xEE);  // the tensor starts past a prefix
    file.insert(file.end(), b.begin(), b.end());
    int out = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(out >= 0 && ::write(out, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    ::close(out);
    const int fd = ::open(source.c_str(), O_RDONLY);

    // The 64 is the alignment that the range callback and general.alignment are checked against
    // below.
    zarkload::streaming_writer w(path, 64, 2, true);
    zarkload::tensor_input chunked = memory_tensor("a", a);
    chunked.storage.codec = zarkload::codec_zstd;
    // 4096 floats are 16384 bytes, so 4096-byte chunks give 4 payloads, which matches payloads ==
    // 4 and zark.chunk_directory.count == 4.
    chunked.storage.chunk_size = 4096;
    chunked.storage.checksum_type = zarkload::checksum_crc32;
    w.add_tensor(chunked);
    zarkload::tensor_input from_file;
    from_file.record.name = "b";
    from_file.record.logical_dtype = "U8";
    from_file.record.shape = {1000};
    from_file.from_file = true;
    from_file.source.fd = fd;
    // Offset 7 skips the prefix; offset 0 would read the 0xEE bytes as the first seven values of
    // b.
    from_file.source.offset = 7;
    from_file.source.label = "source.bin";
    from_file.storage.checksum_type = zarkload::checksum_sha256;
    w.add_tensor(from_file);
    zarkload::segment_record segment;
    segment.segment_id = 3;
    // Two tensors fit the two-entry tensor directory; the third refusal shows a count past the
    // directory being rejected.
    segment.tensor_count = 2;
    w.add_segment(segment);
    zarkload::moe_record expert;
    expert.tensor_id = 0;
    expert.expert_id = 1;
    expert.segment_id = 3;
    const uint64_t n_experts = 2;
    // The expert count of 2 goes in beside the record and agrees with the zark.moe.n_experts
    // metadata set next.
    w.add_moe(expert, &n_experts);
    w.set_metadata({{"general.name", zarkload::metadata_value::string("streamed")},
                    {"zark.moe.n_experts", zarkload::metadata_value::unsigned_int(2)}});
    std::vector<uint64_t> ends;
    const zarkload::written_container written =
        w.write([&](uint64_t start, uint64_t end) {
            CHECK(start % 64 == 0);
            ends.push_back(end);
        });
    ::close(fd);

    CHECK(written.header_length % 64 == 0 && written.tensors.size() == 2);
    CHECK(written.tensors[0].payloads == 4 && written.tensors[0].compressed_payloads == 4);
    CHECK(written.tensors[0].record.storage_format == "chunked_raw_dense");
    // b has no codec, so its single payload stores exactly its 1000 raw bytes.
    CHECK(written.tensors[1].payloads == 1 && written.tensors[1].record.stored_nbytes == 1000);
    // Four chunk payloads for a plus one payload for b give at least five ranges.
    CHECK(ends.size() >= 5 && ends.back() > ends.front());

    zarkload::container c = zarkload::container::open(path);
    CHECK(c.tensor(0).encoding == zarkload::tensor_encoding::chunked);
    CHECK(c.tensor(1).checksum == "sha256");
    std::vector<float> a_read(a.size());
    // read returns the number of bytes copied, here 4096 * 4 = 16384.
    CHECK(c.read("a", a_read.data(), a_read.size() * sizeof(float)) == a.size() * sizeof(float));
    CHECK(a_read == a);
    std::vector<uint8_t> b_read(b.size());
    c.read("b", b_read.data(), b_read.size());
    CHECK(b_read == b);
    CHECK(c.metadata_string("general.name") == std::string("streamed"));
    // The writer supplies general.alignment itself; set_metadata above never sets it.
    CHECK(c.metadata_integer("general.alignment") == 64);
    CHECK(c.metadata_integer("zark.chunk_directory.count") == 4);
    CHECK(c.metadata_integer("zark.segment_directory.count") == 1);
    CHECK(c.metadata_integer("zark.moe.expert_table.count") == 1);
}

// Each refusal names the output and comes before the output is opened.
void refusals_come_before_the_output_exists() {
    temp_dir dir;
    const std::string path = dir.file("x.zark");
    const std::vector<float> values = ramp(16);
    // Pairs the expected fragment of the error text with a function that feeds the writer the bad
    // input.
    struct refusal {
        const char *said;
        void (*give)(zarkload::streaming_writer &, const std::vector<float> &);
    };
    const refusal refusals[] = {
        {": duplicate tensor name: a",
         [](zarkload::streaming_writer &w, const std::vector<float> &v) {
             w.add_tensor(memory_tensor("a", v));
             w.add_tensor(memory_tensor("a", v));
         }},
        {": tensor a data holds 64 bytes, its dtype and shape need 60",
         [](zarkload::streaming_writer &w, const std::vector<float> &v) {
             zarkload::tensor_input t = memory_tensor("a", v);
             // Shape {15} needs 15 * 4 = 60 bytes, but the data still holds 16 floats, which is 64
             // bytes.
             t.record.shape = {15};
             w.add_tensor(t);
         }},
        {": segment tensor range exceeds tensor directory",
         [](zarkload::streaming_writer &w, const std::vector<float> &v) {
             w.add_tensor(memory_tensor("a", v));
             zarkload::segment_record s;
             // Only one tensor exists, so a segment that counts two runs past the directory.
             s.tensor_count = 2;
             w.add_segment(s);
         }},
        {": metadata key zark.directory_crc32 is set by the writer",
         [](zarkload::streaming_writer &w, const std::vector<float> &) {
             w.set_metadata({{"zark.directory_crc32", zarkload::metadata_value::unsigned_int(0)}});
         }},
        {": general.alignment disagrees with the alignment written",
         [](zarkload::streaming_writer &w, const std::vector<float> &) {
             // The value is given as a string and is refused, even though the writer below is
             // built with 32.
             w.set_metadata({{"general.alignment", zarkload::metadata_value::string("32")}});
         }},
    };
    for (const refusal &r : refusals) {
        std::string what;
        CHECK(kind_thrown([&] {
                  // A fresh writer for each case keeps earlier inputs from leaking into later
                  // ones. write gets an empty callback because it must throw before any range is
                  // written.
                  zarkload::streaming_writer w(path, 32, 1, false);
                  r.give(w, values);
                  w.write({});
              }, &what) == zarkload::error_kind::invalid_argument);
        // A substring match is used because the message is prefixed with the output's name.
        CHECK(what.find(r.said) != std::string::npos);
        // The empty directory shows that the refusal came before any output file was created.
        CHECK(dir.names().empty());
    }
}

}  // namespace

// Each entry pairs the name that run_tests reports with the test function.
int main() {
    const std::pair<const char *, void (*)()> tests[] = {
        {"streams_memory_and_file_tensors_with_their_directories",
         streams_memory_and_file_tensors_with_their_directories},
        {"refusals_come_before_the_output_exists", refusals_come_before_the_output_exists},
    };
    return native_test::run_tests(tests);
}
