// The streaming container writer. As the parts are given: check each as the
// parser would, plan the payload units (whole tensors or chunks) and encode
// the metadata. Then: workers read (from file sources) and encode the units
// in order while the calling thread writes each one as soon as it and all
// before it are ready, then the header block goes into the room reserved for
// it at the start of the file.
#include "writer/streaming_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "format/binary.h"
#include "format/container.h"
#include "format/metadata.h"
#include "format/records.h"
#include "payload/digest.h"
#include "writer/directory.h"
#include "writer/file_source.h"
#include "writer/payload_encoder.h"
#include "writer/source_files.h"
#include "writer/tensor_record.h"

namespace zarkload {
namespace {

// Encoded payloads waiting to be written hold at most about this many logical
// bytes between them (the next payload to write is always let through, so a
// larger one still goes).
constexpr uint64_t in_flight_budget = 256ull << 20;
constexpr uint32_t max_worker_threads = 64;
// Written bytes are handed to the disk in pieces of at least this size.
constexpr uint64_t writeback_piece = 32ull << 20;
constexpr int32_t default_level = 3;
constexpr double default_min_ratio = 0.9;

// Metadata keys the writer sets itself from what it writes.
constexpr const char *writer_keys[] = {key_chunk_count,   key_chunk_format, key_segment_count,
                                       key_segment_format, key_moe_count,    key_moe_format,
                                       key_directory_crc32, key_header_crc32};

// One tensor to write and, once written, what was stored for it. Its bytes
// are in memory at `data`, or in the range `source` of a file when
// `from_file`.
struct tensor_plan {
    tensor_record record;
    const uint8_t *data = nullptr;
    bool from_file = false;
    file_source source;
    encode_options options;
    uint64_t chunk_size = 0;  // logical bytes per unit; 0 when stored whole
    size_t first_unit = 0;
    size_t unit_count = 0;
    std::vector<chunk_record> chunks;
};

// One payload to encode: a whole tensor or one of its chunks.
struct payload_unit {
    size_t tensor;
    uint64_t logical_offset;
    uint64_t logical_size;
    // A whole raw tensor from a file, copied by the writing thread in
    // bounded pieces instead of being read into memory by a worker.
    bool streamed = false;
    uint64_t file_offset = 0;  // absolute, once written
    uint64_t stored_size = 0;
    uint32_t flags = 0;
    uint32_t codec = codec_none;
    uint32_t checksum_type = checksum_none;
    checksum_field checksum{};
};

struct container_plan {
    std::vector<tensor_plan> tensors;
    std::vector<payload_unit> units;
    std::vector<segment_record> segments;
    std::vector<moe_record> moe;
    byte_appender metadata;
    uint64_t metadata_count = 0;
    // The files of the tensors' file sources, none of which may be the output.
    source_files sources;
    uint64_t alignment = default_alignment;
    uint32_t threads = 1;
    bool sync = false;
};

// Everything the plan checks is the caller's to get right.
[[noreturn]] void fail(const std::string &path, const std::string &text) {
    throw error(error_kind::invalid_argument, path + text);
}

// Whether some checksum will be taken over a payload of the tensor: its own,
// the CRC-32 guarding a raw chunk, or a ZSTD frame's content checksum. Such
// a payload is taken from caller memory once, into the writer's own buffer,
// and both checksummed and written from there: memory another thread changes
// meanwhile can then never give a stored payload that fails its checksum.
bool checksummed(const encode_options &o) {
    return o.checksum_type != checksum_none || (o.compress && o.frame_checksum);
}

// ---- Checking the parts as they are given -----------------------------------

uint64_t element_size(const std::string &dtype) {
    const uint64_t one = 1;
    return tensor_nbytes(dtype, &one, 1);
}

encode_options storage_options(const storage_request &s, const std::string &path,
                               const tensor_record &r) {
    encode_options o;
    if (s.codec > max_codec) fail(path, ": tensor " + r.name + " asks for an unknown compression codec");
    o.compress = s.codec == codec_zstd;
    o.level = s.level;
    o.min_ratio = s.min_ratio;
    if (!(o.min_ratio > 0.0 && o.min_ratio <= 1.0)) {
        throw error(error_kind::invalid_argument, "ZARK compression min_ratio must be in (0, 1]");
    }
    o.shuffle_elem_size = s.shuffle;
    if (o.shuffle_elem_size > 1 && r.logical_nbytes % o.shuffle_elem_size != 0) {
        fail(path, ": byte-shuffled tensor " + r.name + " has incompatible logical size");
    }
    // Byte planes of whole elements are what helps the compressor; the
    // layout would take any size dividing the bytes, but no option asks for one.
    if (o.shuffle_elem_size > 1 && o.shuffle_elem_size != element_size(r.logical_dtype)) {
        fail(path, ": tensor " + r.name + " can only be shuffled by its element size");
    }
    // Shuffling only helps a compressor; raw payloads stay in element order.
    if (!o.compress || o.shuffle_elem_size == 1) o.shuffle_elem_size = 0;
    o.frame_checksum = s.frame_checksum;
    o.checksum_type = s.checksum_type;
    if (o.checksum_type > checksum_sha256) fail(path, ": tensor " + r.name + " uses unknown checksum type");
    return o;
}

// Chunks are cut on element boundaries (and on shuffle-element ones); a
// tensor no larger than one chunk is stored whole.
uint64_t effective_chunk_size(uint64_t requested, const tensor_plan &t) {
    if (requested == 0) return 0;
    uint64_t grain = element_size(t.record.logical_dtype);
    if (t.options.shuffle_elem_size > 1) grain = std::lcm(grain, uint64_t{t.options.shuffle_elem_size});
    uint64_t size = std::max(grain, requested - requested % grain);
    return t.record.logical_nbytes > size ? size : 0;
}

// The descriptor is checked now, before the output is opened.
void check_source(file_source &f, const std::string &path, const tensor_record &r,
                  source_files &sources) {
    f.size = r.logical_nbytes;
    if (f.offset > UINT64_MAX - f.size) {
        fail(path, ": tensor " + r.name + ": source " + f.label + " range ends past 2^64");
    }
    dev_t device;
    ino_t inode;
    check_file_source(f, path + ": tensor " + r.name, device, inode);
    sources.note(device, inode);
}

tensor_plan plan_tensor(tensor_input in, const std::string &path, source_files &sources) {
    tensor_plan t;
    t.record = std::move(in.record);
    tensor_record &r = t.record;
    r.logical_nbytes = tensor_nbytes(r.logical_dtype, r.shape);
    if (in.from_file) {
        t.source = std::move(in.source);
        check_source(t.source, path, r, sources);
        t.from_file = true;
    } else {
        if (in.data_size != r.logical_nbytes) {
            fail(path, ": tensor " + r.name + " data holds " + std::to_string(in.data_size) +
                           " bytes, its dtype and shape need " + std::to_string(r.logical_nbytes));
        }
        t.data = in.data;
    }
    t.options = storage_options(in.storage, path, r);
    t.chunk_size = effective_chunk_size(in.storage.chunk_size, t);
    if (t.chunk_size != 0) {
        t.options.guard_raw = t.options.compress;
        r.storage_format = std::string(storage_chunked_raw_dense);
        if (t.options.shuffle_elem_size > 1) r.shuffle_elem_size = t.options.shuffle_elem_size;
    }
    return t;
}

void plan_units(container_plan &plan, const std::string &path) {
    for (size_t i = 0; i < plan.tensors.size(); ++i) {
        tensor_plan &t = plan.tensors[i];
        t.first_unit = plan.units.size();
        const uint64_t n = t.record.logical_nbytes;
        const uint64_t step = t.chunk_size != 0 ? t.chunk_size : n;
        for (uint64_t offset = 0; offset < n; offset += std::min(step, n - offset)) {
            plan.units.push_back({i, offset, std::min(step, n - offset)});
        }
        // Nothing to encode: the bytes go from the source file (or, to be
        // checksummed, from memory) to the output as they are, in pieces,
        // without a buffer of the tensor's size.
        if ((t.from_file || checksummed(t.options)) && t.chunk_size == 0 && !t.options.compress &&
            n != 0) {
            plan.units.back().streamed = true;
        }
        t.unit_count = plan.units.size() - t.first_unit;
        if (t.unit_count > UINT32_MAX) fail(path, ": tensor " + t.record.name + " has too many chunks");
    }
}

// The value a count announcing a directory is stored as.
metadata_value count_value(uint64_t n) {
    return metadata_value::unsigned_int(n, n > UINT32_MAX ? value_u64 : value_u32);
}

// The metadata as stored: the caller's entries plus the keys that announce
// the directories written and the alignment used.
void encode_metadata(container_plan &plan, metadata_list stored, const std::string &path) {
    for (const char *key : writer_keys) {
        if (find_metadata(stored, key)) fail(path, std::string(": metadata key ") + key + " is set by the writer");
    }
    if (const metadata_value *given = find_metadata(stored, key_alignment)) {
        if (!given->is_integer() || given->is_signed() || given->bits != plan.alignment) {
            fail(path, ": general.alignment disagrees with the alignment written");
        }
    } else if (plan.alignment != default_alignment) {
        stored.emplace_back(key_alignment, count_value(plan.alignment));
    }
    const bool chunked = std::any_of(plan.tensors.begin(), plan.tensors.end(),
                                     [](const tensor_plan &t) { return t.chunk_size != 0; });
    auto announce = [&](bool present, const char *count_key, const char *format_key, uint64_t n) {
        if (!present) return;
        stored.emplace_back(count_key, count_value(n));
        stored.emplace_back(format_key, metadata_value::string(std::string(directory_format_v1)));
    };
    uint64_t chunk_count = 0;
    for (const tensor_plan &t : plan.tensors) chunk_count += t.chunk_size != 0 ? t.unit_count : 0;
    announce(chunked, key_chunk_count, key_chunk_format, chunk_count);
    announce(!plan.segments.empty(), key_segment_count, key_segment_format, plan.segments.size());
    announce(!plan.moe.empty(), key_moe_count, key_moe_format, plan.moe.size());
    plan.metadata_count = stored.size() + header_checksum_entries;
    append_metadata_entries(plan.metadata, stored);
    // The checksums go last; they are filled in once the directories are built.
    append_header_checksums(plan.metadata);
}

// ---- Encoding and writing (interpreter lock released) -----------------------

// Room for the header block whatever the payloads turn out to be: every
// optional directory field counted as present.
uint64_t header_bound(const container_plan &plan) {
    uint64_t bound = zark_header_size + plan.metadata.size();
    uint64_t chunk_count = 0;
    for (const tensor_plan &t : plan.tensors) {
        bound += directory_entry_size(t.record, max_directory_flags);
        if (t.chunk_size != 0) chunk_count += t.unit_count;
    }
    bound += chunk_count * chunk_record_size + plan.segments.size() * segment_record_size +
             plan.moe.size() * moe_record_size;
    return bound + padding_for(bound, plan.alignment);
}

// Units are encoded by the workers in order and written by the calling thread
// in the same order, each at the end of the ones before it.
class payload_pipeline {
public:
    payload_pipeline(container_plan &plan, int fd, const std::string &path, uint64_t start,
                     const write_progress &progress)
        : plan_(plan), fd_(fd), path_(path), start_(start), progress_(progress),
          position_(start), results_(plan.units.size()) {}

    // Returns the end of the last payload written.
    uint64_t run() {
        const size_t workers = std::min<size_t>(plan_.threads, plan_.units.size());
        std::vector<std::thread> threads;
        try {
            for (size_t w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
            write_in_order();
        } catch (...) {
            stop(std::current_exception(), next_write_);
        }
        for (std::thread &t : threads) t.join();
        if (error_) std::rethrow_exception(error_);
        return position_;
    }

private:
    struct result {
        bool ready = false;
        encoded_payload payload;
        // The unit's bytes read from its file, while the payload points into
        // them (kept raw).
        host_buffer read;
    };

    // A unit from a file, or one from memory that gets a checksum, is
    // copied into a buffer of its own first; a streamed one is left to the
    // writing thread.
    result encode(payload_encoder &encoder, const payload_unit &u) const {
        const tensor_plan &t = plan_.tensors[u.tensor];
        result r;
        if (u.streamed) return r;
        const uint8_t *memory = t.from_file ? nullptr : t.data + u.logical_offset;
        if (memory != nullptr && !checksummed(t.options)) {
            r.payload = encoder.encode(memory, u.logical_size, t.options);
            return r;
        }
        r.read = host_buffer(u.logical_size, host_buffer::backing::populated);
        if (memory != nullptr) {
            std::memcpy(r.read.data(), memory, u.logical_size);
        } else {
            read_file_source(t.source, u.logical_offset, r.read.data(), u.logical_size,
                             path_ + ": tensor " + t.record.name);
        }
        r.payload = encoder.encode(r.read.data(), u.logical_size, t.options);
        if (memory != nullptr) check_unchanged(t, memory, r.read.data(), u.logical_size);
        if (r.payload.bytes != r.read.data()) r.read = host_buffer();  // compressed: not needed
        return r;
    }

    // The copy is what gets stored, whatever happens to the memory later;
    // memory seen to differ from it means another thread is changing the
    // array, and the file would hold a mix of its old and new values.
    void check_unchanged(const tensor_plan &t, const uint8_t *memory, const uint8_t *copy,
                         uint64_t n) const {
        if (std::memcmp(memory, copy, n) != 0) {
            fail(path_, ": tensor " + t.record.name + " changed while it was being saved");
        }
    }

    // The failure reported is the earliest unit's, in file order, whichever
    // thread met its own first: a source whose every read fails is then
    // named at the tensor's first byte however the workers were scheduled.
    void stop(std::exception_ptr error, size_t unit) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || unit < error_unit_) {
            error_ = error;
            error_unit_ = unit;
        }
        stopping_ = true;
        ready_.notify_all();
        room_.notify_all();
    }

    // What a unit holds in memory from its start until it is written: its
    // frame or its bytes read from a file (counted as its logical size, which
    // bounds both); a streamed unit holds nothing.
    uint64_t held(size_t k) const {
        return plan_.units[k].streamed ? 0 : plan_.units[k].logical_size;
    }

    bool may_start(size_t k) const {
        return k == next_write_ || in_flight_ + held(k) <= in_flight_budget;
    }

    // Nothing a worker meets leaves the thread: the first failure is kept and
    // stops everyone.
    void work() {
        size_t k = SIZE_MAX;  // none yet
        try {
            payload_encoder encoder;
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    room_.wait(lock, [&] {
                        return stopping_ || next_unit_ == results_.size() || may_start(next_unit_);
                    });
                    if (stopping_ || next_unit_ == results_.size()) return;
                    k = next_unit_++;
                    in_flight_ += held(k);
                }
                result r = encode(encoder, plan_.units[k]);
                std::lock_guard<std::mutex> lock(mutex_);
                results_[k] = std::move(r);
                results_[k].ready = true;
                ready_.notify_all();
            }
        } catch (...) {
            stop(std::current_exception(), k);
        }
    }

    void write_in_order() {
        for (size_t k = 0; k < results_.size(); ++k) {
            result r;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || results_[k].ready; });
                if (!results_[k].ready) return;
                r = std::move(results_[k]);
            }
            payload_unit &u = plan_.units[k];
            u.file_offset = position_;
            if (u.streamed) {
                copy_streamed(u);
            } else {
                const encoded_payload &p = r.payload;
                write_all_at(fd_, position_, p.bytes, p.size, path_, zark_container_kind);
                start_writeback(position_ + p.size);
                u.stored_size = p.size;
                u.flags = p.flags;
                u.codec = p.codec;
                u.checksum_type = p.checksum_type;
                u.checksum = p.checksum;
            }
            position_ += u.stored_size;
            r = result();  // the frame goes before the next is waited for
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++next_write_;
                in_flight_ -= held(k);
                room_.notify_all();
            }
            if (!u.streamed) report_progress(position_);  // a streamed one told its pieces
        }
    }

    // A large tensor's progress is told piece by piece as it is copied.
    void copy_streamed(payload_unit &u) {
        const tensor_plan &t = plan_.tensors[u.tensor];
        u.checksum_type = t.options.checksum_type;
        auto written = [this](uint64_t end) {
            start_writeback(end);
            report_progress(end);
        };
        if (t.from_file) {
            copy_file_source(t.source, fd_, position_, path_, u.checksum_type, u.checksum,
                             path_ + ": tensor " + t.record.name, written);
        } else {
            copy_memory(t, u, written);
        }
        u.stored_size = u.logical_size;
    }

    // A raw tensor in memory goes through one buffer a piece at a time,
    // digested there and written from there.
    template <typename Written>
    void copy_memory(const tensor_plan &t, payload_unit &u, Written &&written) {
        running_checksum digest(u.checksum_type);
        host_buffer buffer(std::min(u.logical_size, digest_block_size),
                           host_buffer::backing::populated);
        for (uint64_t done = 0; done < u.logical_size;) {
            const uint64_t n = std::min(u.logical_size - done, buffer.size());
            const uint8_t *memory = t.data + u.logical_offset + done;
            std::memcpy(buffer.data(), memory, n);
            digest.update(buffer.data(), n);
            check_unchanged(t, memory, buffer.data(), n);
            write_all_at(fd_, position_ + done, buffer.data(), n, path_, zark_container_kind);
            done += n;
            written(position_ + done);
        }
        digest.finish(u.checksum);
    }

    // The listener may take its time (an upload applying back-pressure) and
    // may raise, which stops the pipeline like any other failure.
    void report_progress(uint64_t end) {
        if (progress_) progress_(start_, end);
    }

    // With a sync to come, the bytes written so far are handed to the disk in
    // large pieces as they accumulate, so the disk works while later payloads
    // are encoded and the final sync waits only for the tail.
    void start_writeback(uint64_t end) {
        if (!plan_.sync || end - written_back_ < writeback_piece) return;
        // Advice only: a refusal leaves everything to the final sync.
        ::sync_file_range(fd_, static_cast<off_t>(written_back_),
                          static_cast<off_t>(end - written_back_), SYNC_FILE_RANGE_WRITE);
        written_back_ = end;
    }

    container_plan &plan_;
    const int fd_;
    const std::string &path_;
    const uint64_t start_;
    const write_progress &progress_;
    uint64_t position_;
    uint64_t written_back_ = 0;
    std::vector<result> results_;
    std::mutex mutex_;
    std::condition_variable ready_;  // a result arrived, or stopping
    std::condition_variable room_;   // a result was written, or stopping
    size_t next_unit_ = 0;
    size_t next_write_ = 0;
    uint64_t in_flight_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
    size_t error_unit_ = SIZE_MAX;
};

// Fills each tensor's record (and chunk records) from its written units, with
// absolute file offsets; rebase_offsets makes them relative afterwards.
void describe_payloads(container_plan &plan) {
    for (size_t i = 0; i < plan.tensors.size(); ++i) {
        tensor_plan &t = plan.tensors[i];
        tensor_record &r = t.record;
        r.stored_nbytes = 0;
        if (t.chunk_size == 0) {
            if (t.unit_count == 0) continue;
            const payload_unit &u = plan.units[t.first_unit];
            r.payload_offset = u.file_offset;
            r.stored_nbytes = u.stored_size;
            r.tensor_flags = u.flags;
            r.compression_codec = u.codec;
            r.shuffle_elem_size = (u.flags & flag_byte_shuffled) ? t.options.shuffle_elem_size : 0;
            r.checksum_type = u.checksum_type;
            r.checksum = u.checksum;
            continue;
        }
        for (size_t k = 0; k < t.unit_count; ++k) {
            const payload_unit &u = plan.units[t.first_unit + k];
            chunk_record c;
            c.tensor_id = static_cast<uint32_t>(i);
            c.chunk_id = static_cast<uint32_t>(k);
            c.logical_offset = u.logical_offset;
            c.logical_size = u.logical_size;
            c.payload_offset = u.file_offset;
            c.stored_size = u.stored_size;
            c.codec = u.codec;
            c.flags = u.flags;
            c.checksum_type = u.checksum_type;
            c.checksum = u.checksum;
            t.chunks.push_back(c);
            r.stored_nbytes += u.stored_size;
        }
        r.payload_offset = t.chunks.front().payload_offset;
    }
}

// A segment covers the stored bytes of its tensors, which lie back to back.
void place_segments(container_plan &plan, uint64_t header_length) {
    for (segment_record &s : plan.segments) {
        uint64_t start = UINT64_MAX, end = 0;
        for (uint32_t i = s.first_tensor_id; i < s.first_tensor_id + s.tensor_count; ++i) {
            const tensor_plan &t = plan.tensors[i];
            for (size_t k = 0; k < t.unit_count; ++k) {
                const payload_unit &u = plan.units[t.first_unit + k];
                if (u.stored_size == 0) continue;
                start = std::min(start, u.file_offset);
                end = std::max(end, u.file_offset + u.stored_size);
            }
        }
        s.payload_offset = start == UINT64_MAX ? 0 : start - header_length;
        s.payload_size = start == UINT64_MAX ? 0 : end - start;
    }
}

void rebase_offsets(container_plan &plan, uint64_t header_length) {
    for (tensor_plan &t : plan.tensors) {
        // Empty tensors point at the start of the payload area.
        t.record.payload_offset = t.unit_count ? t.record.payload_offset - header_length : 0;
        for (chunk_record &c : t.chunks) c.payload_offset -= header_length;
    }
}

byte_appender build_header(const container_plan &plan) {
    byte_appender header;
    append_fixed_header(header, plan.tensors.size(), plan.metadata_count);
    header.put_bytes(plan.metadata.data(), plan.metadata.size());
    for (const tensor_plan &t : plan.tensors) append_directory_entry(header, t.record);
    for (const tensor_plan &t : plan.tensors) {
        for (const chunk_record &c : t.chunks) encode_record(header, c);
    }
    for (const segment_record &s : plan.segments) encode_record(header, s);
    for (const moe_record &m : plan.moe) encode_record(header, m);
    return header;
}

uint64_t write_everything(container_plan &plan, const std::string &path,
                          const write_progress &progress) {
    // A file source that is the output is refused before the output changes.
    unique_fd out = create_output_file(path, ": failed to open ZARK file for writing", plan.sources);
    const uint64_t reserved = header_bound(plan);
    const uint64_t end = payload_pipeline(plan, out.get(), path, reserved, progress).run();

    describe_payloads(plan);
    // The header's size does not depend on the offsets it holds, so it can be
    // measured before they are rebased.
    const uint64_t header_size = build_header(plan).size();
    const uint64_t header_length = header_size + padding_for(header_size, plan.alignment);
    if (header_length > reserved) throw std::logic_error("ZARK header outgrew its reserved room");
    place_segments(plan, header_length);
    rebase_offsets(plan, header_length);
    byte_appender header = build_header(plan);
    seal_header(header.bytes(), zark_header_size + plan.metadata.size());
    write_all_at(out.get(), 0, header.data(), header.size(), path, zark_container_kind);
    // Padding and the room left over read as zeros; the file reaches at
    // least the end of the header block even without payloads.
    if (::ftruncate(out.get(), static_cast<off_t>(end)) != 0) {
        throw_write_failure(path, zark_container_kind, errno);
    }
    if (plan.sync && ::fdatasync(out.get()) != 0) {
        int sync_error = errno;
        throw error(error_kind::io,
                    path + ": failed to sync ZARK container: " + os_error_text(sync_error),
                    sync_error);
    }
    close_output_file(out, path, zark_container_kind);
    return header_length;
}

written_container summary(const container_plan &plan, uint64_t header_length) {
    written_container out;
    out.header_length = header_length;
    for (const tensor_plan &t : plan.tensors) {
        written_tensor w;
        w.record = t.record;
        w.payloads = t.unit_count;
        for (size_t k = 0; k < t.unit_count; ++k) {
            if (plan.units[t.first_unit + k].flags & flag_compressed) ++w.compressed_payloads;
        }
        w.checksum_type = t.options.checksum_type;
        out.tensors.push_back(std::move(w));
    }
    return out;
}

}  // namespace

struct streaming_writer::plan {
    container_plan container;
    std::string path;
    std::set<std::string> names;
    std::set<uint32_t> segment_ids, expert_tensor_ids;
    bool tensors_closed = false;
    bool metadata_set = false;
    bool written = false;
};

streaming_writer::streaming_writer(std::string path, uint64_t alignment, uint32_t threads,
                                   bool sync)
    : plan_(std::make_unique<plan>()) {
    if (alignment == 0) {
        throw error(error_kind::invalid_argument, "ZARK alignment must be non-zero");
    }
    plan_->path = std::move(path);
    plan_->container.alignment = alignment;
    plan_->container.threads = std::clamp<uint32_t>(threads, 1, max_worker_threads);
    plan_->container.sync = sync;
}

streaming_writer::~streaming_writer() = default;

void streaming_writer::add_tensor(tensor_input tensor) {
    if (plan_->tensors_closed) throw std::logic_error("streaming_writer: tensors come first");
    container_plan &c = plan_->container;
    tensor_plan t = plan_tensor(std::move(tensor), plan_->path, c.sources);
    if (!plan_->names.insert(t.record.name).second) {
        fail(plan_->path, ": duplicate tensor name: " + t.record.name);
    }
    c.tensors.push_back(std::move(t));
}

// The tensor count and every unit are fixed once anything that refers to
// them comes.
void streaming_writer::close_tensors() {
    if (plan_->tensors_closed) return;
    plan_->tensors_closed = true;
    if (plan_->container.tensors.size() > UINT32_MAX) {
        fail(plan_->path, ": too many tensors for one container");
    }
    plan_units(plan_->container, plan_->path);
}

void streaming_writer::add_segment(const segment_record &segment) {
    close_tensors();
    container_plan &c = plan_->container;
    if (!c.moe.empty()) throw std::logic_error("streaming_writer: segments come before MoE records");
    if (const char *fault = segment_fault(segment, c.tensors.size(), plan_->segment_ids)) {
        fail(plan_->path, fault);
    }
    c.segments.push_back(segment);
}

void streaming_writer::add_moe(const moe_record &entry, const uint64_t *n_experts) {
    close_tensors();
    container_plan &c = plan_->container;
    if (const char *fault = moe_fault(entry, c.tensors.size(), plan_->expert_tensor_ids,
                                      n_experts, plan_->segment_ids)) {
        fail(plan_->path, fault);
    }
    c.moe.push_back(entry);
}

void streaming_writer::set_metadata(metadata_list entries) {
    close_tensors();
    if (plan_->metadata_set) throw std::logic_error("streaming_writer: metadata given twice");
    encode_metadata(plan_->container, std::move(entries), plan_->path);
    plan_->metadata_set = true;
}

written_container streaming_writer::write(const write_progress &progress) {
    if (plan_->written) throw std::logic_error("streaming_writer: written twice");
    plan_->written = true;
    if (!plan_->metadata_set) set_metadata({});
    const uint64_t header_length = write_everything(plan_->container, plan_->path, progress);
    return summary(plan_->container, header_length);
}

}  // namespace zarkload
