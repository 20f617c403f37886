// One forward pass over header, metadata and entry directory, checking each
// record as it is read, then the data start and the payload-range walk.
#include "kvcache/kv_parse.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "format/binary.h"
#include "format/metadata.h"
#include "format/text.h"
#include "format/vocabulary.h"
#include "kvcache/kv_layout.h"

namespace zarkload {
namespace {

// The span an entry's stored bytes occupy, counted from the data start, with end exclusive. Only
// entries with stored_nbytes above zero get one, so empty payloads never count as overlapping
// anything.
struct byte_range {
    uint64_t start;
    uint64_t end;
};

class kv_parser {
public:
    explicit kv_parser(byte_source &source) : source_(source) {}

    // The steps must run in this order. The alignment comes from the metadata, the data start
    // needs the position just past the directory, and the range walk needs the data start.
    // build_result moves the description out, so run is meant to be called once.
    kv_description run() {
        read_header();
        read_metadata();
        read_alignment();
        read_directory();
        find_data_start();
        check_payload_ranges();
        return build_result();
    }

private:
    [[noreturn]] void fail(const char *text) const { source_.fail(text); }

    void read_header() {
        uint8_t magic[4];
        source_.read(magic, sizeof(magic));
        if (std::memcmp(magic, kv_magic, sizeof(magic)) != 0) fail(": invalid ZARKKV magic");
        if (source_.read_u32() != kv_version) fail(": unsupported ZARKKV version");
        entry_count_ = source_.read_u64();
        metadata_count_ = source_.read_u64();
    }

    void read_metadata() {
        result_.metadata = read_metadata_entries(source_, metadata_count_, kv_metadata_kind);
    }

    // With no "general.alignment" key, the default of 32 set in alignment_ stays in force.
    void read_alignment() {
        const metadata_value *value = find_metadata(result_.metadata, kv_alignment_key);
        if (value == nullptr) return;
        alignment_ = metadata_u64(*value, kv_alignment_key);
        if (alignment_ == 0) fail(": general.alignment must be non-zero");
    }

    // The record checks, in the order a reader expects them reported.
    void check_entry(const kv_entry &e) const {
        if (e.name.empty() || e.dtype.empty()) fail(": ZARKKV entry has empty name or dtype");
        if (e.reserved != 0) fail(": ZARKKV entry has non-zero reserved field");
        if (e.flags > max_payload_flags) fail(": ZARKKV entry has unknown flags");
        if (e.codec > max_codec) fail(": ZARKKV entry has unknown codec");
        const bool compressed = e.flags & flag_compressed;
        if (compressed && e.codec == codec_none) fail(": compressed ZARKKV entry has NONE codec");
        if (!compressed && e.codec != codec_none) {
            fail(": uncompressed ZARKKV entry has non-NONE codec");
        }
        // Shuffling splits the logical bytes into elements of shuffle_elem_size. With 12 logical
        // bytes, a size of 4 passes, while a size of 5 or 0 fails.
        if ((e.flags & flag_byte_shuffled) &&
            (e.shuffle_elem_size == 0 || e.logical_nbytes % e.shuffle_elem_size != 0)) {
            fail(": byte-shuffled ZARKKV entry has incompatible shuffle size");
        }
        // This guarantees that payload_offset + stored_nbytes, computed in read_directory, cannot
        // wrap.
        if (e.stored_nbytes > UINT64_MAX - e.payload_offset) {
            fail(": ZARKKV entry payload range overflows");
        }
        check_checksum_field(e.checksum_type, e.checksum, source_.path(), kv_entry_label);
    }

    void read_directory() {
        for (uint64_t i = 0; i < entry_count_; ++i) {
            kv_entry e = read_kv_entry(source_);
            check_entry(e);
            if (e.stored_nbytes > 0) {
                ranges_.push_back({e.payload_offset, e.payload_offset + e.stored_nbytes});
            }
            // The UTF-8 checks come after check_entry, so a structurally bad record is reported
            // before a bad name or dtype.
            require_utf8(e.name, source_.path(), "ZARKKV entry name");
            require_utf8(e.dtype, source_.path(), "ZARKKV entry dtype");
            result_.entries.push_back(std::move(e));
        }
    }

    // A data start past 2^64 - 1 lies beyond any file size, so it is reported
    // the way a short padding is.
    void find_data_start() {
        const uint64_t end = source_.position();
        uint64_t pad = 0;
        // For example, a directory ending at 100 with alignment 32 leaves a rest of 4 and a pad of
        // 28, so the data start is 128 and the file must hold at least 128 bytes. The ||
        // short-circuits, so end + pad is only computed once kv_padding has shown it fits.
        if (!kv_padding(end, alignment_, pad) || source_.size() < end + pad) {
            fail(": ZARKKV directory extends beyond file size");
        }
        data_start_ = end + pad;
    }

    void check_payload_ranges() {
        // Sorting by start, then by end, lets a single pass with one running end find every
        // overlap.
        std::sort(ranges_.begin(), ranges_.end(), [](const byte_range &a, const byte_range &b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        // This cannot underflow, because find_data_start has already required size >= data_start_.
        const uint64_t area = source_.size() - data_start_;
        uint64_t running_end = 0;
        for (const byte_range &r : ranges_) {
            // Ranges are half-open, so [0,10) followed by [10,20) passes. [0,100) followed by
            // [10,20) fails, because 10 < 100.
            if (r.start < running_end) fail(": ZARKKV entry payload ranges overlap");
            running_end = r.end;
            // r.end is relative to the data start, so it is compared with the size of the payload
            // area rather than with the whole file.
            if (r.end > area) fail(": ZARKKV entry payload range exceeds file size");
        }
    }

    kv_description build_result() {
        // Entries keep offsets relative to the data start. Only this field is absolute.
        result_.payload_offset = data_start_;
        return std::move(result_);
    }

    byte_source &source_;
    uint64_t entry_count_ = 0;
    uint64_t metadata_count_ = 0;
    kv_description result_;
    uint64_t alignment_ = kv_default_alignment;
    std::vector<byte_range> ranges_;
    uint64_t data_start_ = 0;
};

}  // namespace

// The source reads positionally from fd and uses kv_context to close its end-of-data and
// read-failure messages.
kv_description parse_kv_fd(int32_t fd, const std::string &path, uint64_t file_size) {
    byte_source source(fd, path, file_size, kv_context);
    return kv_parser(source).run();
}

}  // namespace zarkload
