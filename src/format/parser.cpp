// One forward pass over header, metadata and directories, checking each
// structure as it is read, then the payload-area checks and the result.
#include "format/parser.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <exception>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "base/error.h"
#include "format/binary.h"
#include "format/container.h"
#include "format/container_index.h"
#include "format/metadata.h"
#include "format/overlay.h"
#include "format/records.h"
#include "format/text.h"
#include "format/vocabulary.h"

namespace zarkload {
namespace {

constexpr const char *parse_context = "ZARK metadata";

// One tensor directory entry with its defaults applied. Strings are views
// into the parsed memory or into the parser's own string store.
struct tensor_entry : tensor_entry_fields {
    size_t dims_begin = 0;  // shape (callers' order) in the parser's dims array
    uint32_t rank = 0;
    bool chunked = false;
    std::vector<chunk_record> chunks;
};

struct byte_range {
    uint64_t start;
    uint64_t end;
};

// ---- The parse -------------------------------------------------------------

class container_parser {
public:
    explicit container_parser(byte_source &source) : source_(source), path_(source.path()) {}

    container_description run() {
        parse();
        container_description d;
        d.metadata = std::move(metadata_);
        d.tensors = take_index();
        d.segments = std::move(segments_);
        d.moe_experts = std::move(moe_experts_);
        d.header_length = header_length_;
        d.payload_end = payload_end_;
        d.overlay = std::move(overlay_);
        return d;
    }

private:
    void parse() {
        try {
            probe_overlay();
        } catch (const bytes_not_loaded &) {
            throw;  // the trailer's bytes first: with them the probe decides
        } catch (const std::exception &) {
            return parse_tail_as_container(std::current_exception());
        }
        parse_container();
    }

    // Everything after the overlay probe, within payload_end_.
    void parse_container() {
        read_header();
        read_metadata();
        read_directory_counts();
        read_tensor_directory();
        read_chunk_directory();
        check_chunk_lists();
        read_segment_directory();
        read_moe_table();
        check_directory_crc32();
        check_header_crc32();
        check_payload_area();
    }

    // The last 68 bytes start with the overlay magic but are no valid
    // trailer. They may still be the container's own bytes: a payload (or
    // metadata) that happens to end that way. That is so exactly when the
    // whole file parses as a plain container whose header or payloads reach
    // past the trailer's first byte. A real overlay never does: its base
    // container, however damaged the overlay, ends at or before the trailer.
    // Anything else keeps the overlay's own error.
    // The probe failed before it changed any state of this parser, so the
    // plain parse starts from scratch here; its state is what the caller
    // builds the result from when the tail turns out to be the container's.
    void parse_tail_as_container(std::exception_ptr overlay_error) {
        const uint64_t trailer_offset = source_.size() - overlay_trailer_size;
        try {
            payload_end_ = source_.size();
            parse_container();
            if (trailer_offset < used_end()) return;
        } catch (const bytes_not_loaded &) {
            // Over fetched blocks the plain parse may need bytes the probe
            // did not: it is undecided until they are loaded.
            throw;
        } catch (const std::exception &) {
            // Not a plain container either: the overlay's error stands.
        }
        std::rethrow_exception(overlay_error);
    }

    // The end of the last byte the container itself uses: its header (with
    // padding) or the furthest payload or segment range.
    uint64_t used_end() const {
        uint64_t end = 0;
        for (const byte_range &r : payload_ranges_) end = std::max(end, r.end);
        for (const byte_range &r : segment_ranges_) end = std::max(end, r.end);
        return header_length_ + end;
    }

    [[noreturn]] void fail(std::string_view text) const { source_.fail(text); }
    [[noreturn]] void fail_tensor(const char *before, std::string_view name,
                                  const char *after) const {
        std::string text = before;
        text += name;
        text += after;
        fail(text);
    }

    // An overlay confines the rest of the parse to the base container.
    void probe_overlay() {
        overlay_ = probe_footer_overlay(source_);
        if (overlay_.present) source_.set_size(overlay_.base_size);
        payload_end_ = source_.size();
    }

    void read_header() {
        uint8_t magic[4];
        source_.read(magic, sizeof(magic));
        if (std::memcmp(magic, zark_magic, sizeof(magic)) != 0) fail(": invalid ZARK magic");
        if (source_.read_u32() != zark_version) {
            fail(": unsupported ZARK format version; regenerate the artifact");
        }
        tensor_count_ = source_.read_u64();
        metadata_count_ = source_.read_u64();
    }

    void read_metadata() {
        metadata_ = read_metadata_entries(source_, metadata_count_, metadata_kind_container);
        metadata_end_ = source_.position();
        find_header_crc32();
        if (overlay_.present) merge_footer_overlay(metadata_, std::move(overlay_.metadata));
    }

    // The header checksum, where the writer stored one: the base metadata's
    // last entry, a u32, whose four value bytes end the metadata. Looked for
    // before an overlay's entries are merged in after it.
    void find_header_crc32() {
        const metadata_value *stored = metadata(key_header_crc32);
        if (stored == nullptr) return;
        if (stored->type != value_u32) fail(": zark.header_crc32 is not a CRC-32 value");
        if (metadata_.back().first != key_header_crc32) {
            fail(": zark.header_crc32 is not the last metadata entry");
        }
        header_crc32_ = static_cast<uint32_t>(stored->bits);
    }

    const metadata_value *metadata(const char *key) const { return find_metadata(metadata_, key); }

    // The record count of an optional directory: 0 when its count key is
    // absent; otherwise its format key must say "v1".
    uint64_t directory_count(const char *count_key, const char *format_key,
                             const char *missing_format) const {
        const metadata_value *count = metadata(count_key);
        if (count == nullptr) return 0;
        uint64_t n = metadata_u64(*count, count_key);
        const metadata_value *format = metadata(format_key);
        if (format == nullptr || metadata_string(*format, format_key) != directory_format_v1) {
            fail(missing_format);
        }
        return n;
    }

    void read_directory_counts() {
        chunk_count_ = directory_count(key_chunk_count, key_chunk_format,
                                       ": chunk directory requires zark.chunk_directory.format=v1");
        segment_count_ =
            directory_count(key_segment_count, key_segment_format,
                            ": segment directory requires zark.segment_directory.format=v1");
        moe_count_ = directory_count(key_moe_count, key_moe_format,
                                     ": MoE expert table requires zark.moe.expert_table.format=v1");
        if (const metadata_value *n = metadata(key_moe_n_experts)) {
            has_n_experts_ = true;
            n_experts_ = metadata_u64(*n, key_moe_n_experts);
        }
    }

    // A u32-length string. In memory mode a view of the bytes in place; in
    // descriptor mode a copy kept for the rest of the parse.
    std::string_view read_compact_string() {
        uint32_t length = source_.read_u32();
        std::string_view bytes = source_.read_view(length, scratch_);
        if (source_.in_memory()) return bytes;
        return owned_strings_.emplace_back(bytes);
    }

    // Dimensions are stored last first; they are kept in the callers' order.
    void read_shape(tensor_entry &t) {
        t.rank = source_.read_u32();
        t.dims_begin = dims_.size();
        for (uint32_t i = 0; i < t.rank; ++i) dims_.push_back(source_.read_u64());
        std::reverse(dims_.begin() + static_cast<std::ptrdiff_t>(t.dims_begin), dims_.end());
    }

    // The checks run in a fixed order, so the first failing one names the error.
    void check_tensor(const tensor_entry &t) const {
        if (!checksum_field_ok(t.checksum_type, t.checksum)) {
            check_checksum_field(t.checksum_type, t.checksum, path_,
                                 "tensor " + std::string(t.name));
        }
        if (entry_fault fault = tensor_entry_fault(t)) {
            fail_tensor(fault.before, t.name, fault.after);
        }
    }

    // The first entry whose name an earlier entry already has, among the
    // first `count` entries; sorts names_by_order_ by name as it goes.
    std::optional<size_t> first_repeated_name(size_t count) {
        std::vector<uint32_t> &order = names_by_order_;
        order.resize(count);
        for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
            return tensors_[a].name < tensors_[b].name;
        });
        std::optional<size_t> first;
        for (size_t k = 1; k < count; ++k) {
            if (tensors_[order[k]].name == tensors_[order[k - 1]].name &&
                (!first || order[k] < *first)) {
                first = order[k];  // stable: the later of two equal names
            }
        }
        return first;
    }

    // Repeated names are looked for once, by sorting, rather than entry by
    // entry; the first fault still wins. A repeated name is found as its entry
    // is read, before anything else of that entry, so when a later check
    // fails the names read up to there are searched first.
    void read_tensor_directory() {
        try {
            read_tensor_entries();
        } catch (const std::exception &) {
            if (std::optional<size_t> k = first_repeated_name(names_read_)) {
                fail_tensor(": duplicate tensor name: ", tensors_[*k].name, "");
            }
            throw;
        }
        if (std::optional<size_t> k = first_repeated_name(tensors_.size())) {
            fail_tensor(": duplicate tensor name: ", tensors_[*k].name, "");
        }
    }

    void read_tensor_entries() {
        for (uint64_t i = 0; i < tensor_count_; ++i) {
            tensor_entry &t = tensors_.emplace_back();
            t.name = read_compact_string();
            ++names_read_;
            uint32_t directory_flags = source_.read_u32();
            if (directory_flags > max_directory_flags) {
                fail_tensor(": tensor ", t.name, " has unknown directory flags");
            }
            read_shape(t);
            t.dtype = read_compact_string();
            t.payload_offset = source_.read_u64();
            t.logical_nbytes = tensor_nbytes(t.dtype, dims_.data() + t.dims_begin, t.rank);
            decode_entry_fields(source_, directory_flags, t,
                                [this] { return read_compact_string(); });
            check_tensor(t);
            t.chunked = t.storage_format == storage_chunked_raw_dense;
            if (!t.chunked && t.stored_nbytes > 0) {
                payload_ranges_.push_back({t.payload_offset, t.payload_offset + t.stored_nbytes});
            }
        }
    }

    // The checks run in a fixed order, so the first failing one names the error.
    void check_chunk(const chunk_record &c) {
        if (const char *fault = chunk_fault(c, tensor_count_, chunk_pairs_)) fail(fault);
        if (const char *fault = chunk_fault(c, tensors_[c.tensor_id])) fail(fault);
        check_checksum_field(c.checksum_type, c.checksum, path_, "chunk record");
    }

    void read_chunk_directory() {
        for (uint64_t i = 0; i < chunk_count_; ++i) {
            chunk_record c = decode_chunk_record(source_);
            check_chunk(c);
            payload_ranges_.push_back({c.payload_offset, c.payload_offset + c.stored_size});
            tensors_[c.tensor_id].chunks.push_back(c);
        }
    }

    void check_chunk_lists() {
        for (tensor_entry &t : tensors_) {
            if (!t.chunked) continue;
            if (t.logical_nbytes > 0 && t.chunks.empty()) {
                fail(": chunked_raw_dense tensor has no chunks");
            }
            std::sort(t.chunks.begin(), t.chunks.end(),
                      [](const chunk_record &a, const chunk_record &b) {
                          return a.logical_offset != b.logical_offset
                                     ? a.logical_offset < b.logical_offset
                                     : a.chunk_id < b.chunk_id;
                      });
            validate_chunk_list(t.chunks, t.logical_nbytes, t.shuffle_elem_size, path_, t.name);
        }
    }

    void read_segment_directory() {
        for (uint64_t i = 0; i < segment_count_; ++i) {
            segment_record s = decode_segment_record(source_);
            if (const char *fault = segment_fault(s, tensor_count_, segment_ids_)) fail(fault);
            if (s.payload_size > 0) {
                segment_ranges_.push_back({s.payload_offset, s.payload_offset + s.payload_size});
            }
            segments_.push_back(s);
        }
    }

    void read_moe_table() {
        for (uint64_t i = 0; i < moe_count_; ++i) {
            moe_record m = decode_moe_record(source_);
            const uint64_t *n_experts = has_n_experts_ ? &n_experts_ : nullptr;
            if (const char *fault =
                    moe_fault(m, tensor_count_, moe_tensor_ids_, n_experts, segment_ids_)) {
                fail(fault);
            }
            // Callers show each expert with its tensor's name.
            require_utf8(tensors_[m.tensor_id].name, path_, "tensor name");
            moe_experts_.push_back(m);
        }
    }

    // The CRC-32 `crc` extended over bytes [from, to) of the source, read
    // again piece by piece so that memory stays bounded whatever the size.
    uint32_t extend_crc32(uint32_t crc, uint64_t from, uint64_t to) const {
        constexpr uint64_t piece = 1ull << 20;
        std::string scratch;
        for (uint64_t at = from; at < to;) {
            const uint64_t n = std::min(piece, to - at);
            std::string_view bytes = source_.read_view_at(at, n, scratch);
            crc = crc32_extend(crc, bytes.data(), bytes.size());
            at += n;
        }
        return crc;
    }

    // The directory checksum, where the writer stored one, covers every
    // directory byte.
    void check_directory_crc32() const {
        const metadata_value *stored = metadata(key_directory_crc32);
        if (stored == nullptr) return;
        if (!stored->is_integer()) fail(": zark.directory_crc32 is not a CRC-32 value");
        const uint64_t expected = metadata_u64(*stored, key_directory_crc32);
        if (expected > UINT32_MAX) fail(": zark.directory_crc32 is not a CRC-32 value");
        if (extend_crc32(0, metadata_end_, source_.position()) != expected) {
            fail(": directory checksum mismatch: the tensor, chunk, segment or MoE directory "
                 "is damaged");
        }
    }

    // The header checksum, where the writer stored one, covers every byte
    // before the padding but its own value, which counts as zero. It is
    // checked after the directory checksum, whose message is the more
    // precise where both fail.
    void check_header_crc32() const {
        if (!header_crc32_) return;
        const uint64_t value_at = metadata_end_ - sizeof(uint32_t);
        const uint8_t zeros[sizeof(uint32_t)] = {};
        uint32_t crc = extend_crc32(0, 0, value_at);
        crc = crc32_extend(crc, zeros, sizeof(zeros));
        crc = extend_crc32(crc, metadata_end_, source_.position());
        if (crc != *header_crc32_) {
            fail(": header checksum mismatch: the header, the metadata or a directory is "
                 "damaged");
        }
    }

    uint64_t alignment() const {
        const metadata_value *value = metadata(key_alignment);
        if (value == nullptr) return default_alignment;
        uint64_t a = metadata_u64(*value, key_alignment);
        if (a == 0) fail(": general.alignment must be non-zero");
        return a;
    }

    void check_payload_area() {
        const uint64_t align = alignment();
        const uint64_t end = source_.position();
        header_length_ = end;
        if (end % align != 0) {
            uint64_t pad = align - end % align;
            if (pad > UINT64_MAX - end) throw error(error_kind::corrupt, "ZARK alignment overflow");
            header_length_ = end + pad;
        }
        if (payload_end_ < header_length_) fail(": metadata extends beyond file size");
        const uint64_t area = payload_end_ - header_length_;
        std::sort(payload_ranges_.begin(), payload_ranges_.end(),
                  [](const byte_range &a, const byte_range &b) {
                      return a.start != b.start ? a.start < b.start : a.end < b.end;
                  });
        uint64_t prev_end = 0;
        for (const byte_range &r : payload_ranges_) {
            if (r.start < prev_end) fail(": tensor payload ranges overlap");
            if (r.end > area) fail(": tensor payload range exceeds file size");
            prev_end = r.end;
        }
        for (const byte_range &r : segment_ranges_) {
            if (r.end > area) fail(": segment payload range exceeds file size");
        }
    }

    // Moves the tensor table into an index, freeing the parse's copy as it goes.
    container_index take_index() {
        container_index index;
        while (!tensors_.empty()) {
            const tensor_entry &t = tensors_.front();
            container_index::fields f;
            f.payload_offset = t.payload_offset;
            f.logical_nbytes = t.logical_nbytes;
            f.stored_nbytes = t.stored_nbytes;
            f.tensor_flags = t.tensor_flags;
            f.compression_codec = t.compression_codec;
            f.shuffle_elem_size = t.shuffle_elem_size;
            f.checksum_type = t.checksum_type;
            f.checksum = t.checksum;
            index.add(t.name, t.dtype, t.storage_format, dims_.data() + t.dims_begin, t.rank, f,
                      t.chunks);
            tensors_.pop_front();
        }
        index.finish(std::move(names_by_order_));
        return index;
    }

    byte_source &source_;
    const std::string &path_;
    footer_overlay overlay_;
    uint64_t payload_end_ = 0;
    uint64_t tensor_count_ = 0;
    uint64_t metadata_count_ = 0;
    metadata_list metadata_;
    uint64_t metadata_end_ = 0;  // where the directories start
    std::optional<uint32_t> header_crc32_;
    uint64_t chunk_count_ = 0;
    uint64_t segment_count_ = 0;
    uint64_t moe_count_ = 0;
    bool has_n_experts_ = false;
    uint64_t n_experts_ = 0;

    // A deque keeps entries (and the names they view) in place.
    std::deque<tensor_entry> tensors_;
    std::vector<uint64_t> dims_;
    std::deque<std::string> owned_strings_;
    std::string scratch_;
    // Ordered sets: no crafted input can make their lookups degrade.
    // Entry positions sorted by name, ties in directory order.
    std::vector<uint32_t> names_by_order_;
    size_t names_read_ = 0;
    std::set<uint64_t> chunk_pairs_;
    std::set<uint32_t> segment_ids_;
    std::set<uint32_t> moe_tensor_ids_;
    std::vector<byte_range> payload_ranges_;
    std::vector<byte_range> segment_ranges_;
    std::vector<segment_record> segments_;
    std::vector<moe_record> moe_experts_;
    uint64_t header_length_ = 0;
};

}  // namespace

container_description parse_container_fd(int32_t fd, const std::string &path, uint64_t size) {
    byte_source source(fd, path, size, parse_context);
    return container_parser(source).run();
}

container_description parse_container_buffer(const void *address, uint64_t length,
                                             const std::string &path) {
    byte_source source(address, length, path, parse_context);
    return container_parser(source).run();
}

container_description parse_container_blocks(std::vector<memory_block> blocks, uint64_t size,
                                             const std::string &path) {
    byte_source source(std::move(blocks), size, path, parse_context);
    return container_parser(source).run();
}

}  // namespace zarkload
