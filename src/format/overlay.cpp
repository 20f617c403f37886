// Probing, merging and appending footer overlays.
#include "format/overlay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "format/container.h"
#include "format/metadata.h"
#include "format/parser.h"
#include "format/text.h"
#include "base/unique_fd.h"

namespace zarkload {
namespace {

constexpr const char *body_context = "ZARK footer overlay";
constexpr const char *with_overlay = " (with the new footer overlay; nothing was appended)";

// Keys that describe the base container's byte layout.
constexpr std::string_view structural_keys[] = {
    "general.alignment",           "zark.tensor_info.format",
    "zark.chunk_directory.format", "zark.chunk_directory.count",
    "zark.segment_directory.format", "zark.segment_directory.count",
    "zark.moe.expert_table.format", "zark.moe.expert_table.count",
    "zark.directory_crc32",        "zark.header_crc32",
};

[[noreturn]] void reject_structural_key(std::string_view key) {
    throw error(error_kind::invalid_argument,
                "ZARK footer overlay cannot override structural key: " + std::string(key));
}

// The trailer fields after the magic, in file order.
struct trailer_fields {
    uint64_t generation;
    uint64_t overlay_offset;
    uint64_t overlay_size;
    uint64_t base_size;
    sha256_digest checksum;
};

trailer_fields read_trailer_fields(const byte_source &source, uint64_t t) {
    uint8_t raw[overlay_trailer_size - 4];
    source.read_at(t + 4, raw, sizeof(raw));
    trailer_fields f;
    f.generation = load_u64_le(raw);
    f.overlay_offset = load_u64_le(raw + 8);
    f.overlay_size = load_u64_le(raw + 16);
    f.base_size = load_u64_le(raw + 24);
    std::memcpy(f.checksum.data(), raw + 32, f.checksum.size());
    return f;
}

void check_trailer(const byte_source &source, const trailer_fields &f, uint64_t t) {
    if (f.generation == 0) source.fail(": ZARK footer overlay generation must be non-zero");
    if (f.base_size == 0 || f.base_size > t) source.fail(": ZARK footer overlay base size is invalid");
    if (f.overlay_size == 0) source.fail(": ZARK footer overlay is empty");
    if (f.overlay_offset < f.base_size || f.overlay_offset > t ||
        t - f.overlay_offset < f.overlay_size) {
        source.fail(": ZARK footer overlay range is invalid");
    }
}

// The body's own framing: magic, entry count, entries filling it exactly.
metadata_list parse_body(std::string_view body, const std::string &path) {
    byte_source source(body.data(), body.size(), path, body_context);
    uint8_t magic[4];
    source.read(magic, sizeof(magic));
    if (std::memcmp(magic, overlay_magic, sizeof(magic)) != 0) {
        source.fail(": invalid ZARK footer overlay magic");
    }
    uint64_t count = source.read_u64();
    metadata_list entries = read_metadata_entries(source, count, metadata_kind_overlay);
    if (source.position() != body.size()) source.fail(": ZARK footer overlay has trailing bytes");
    return entries;
}

// An overlay holding a structural key would make the file unreadable, so it
// is refused before anything is opened.
void refuse_structural_keys(const metadata_list &metadata) {
    for (const auto &entry : metadata) {
        if (is_structural_key(entry.first)) reject_structural_key(entry.first);
    }
}

byte_appender build_body(const metadata_list &metadata) {
    byte_appender body;
    body.put_bytes(overlay_magic, sizeof(overlay_magic));
    body.put_u64(metadata.size());
    append_metadata_entries(body, metadata);
    return body;
}

// Appends the trailer to `out`, which holds the body.
void append_trailer(byte_appender &out, uint64_t generation, uint64_t overlay_offset,
                    uint64_t overlay_size, uint64_t base_size, const sha256_digest &digest) {
    out.put_bytes(overlay_magic, sizeof(overlay_magic));
    out.put_u64(generation);
    out.put_u64(overlay_offset);
    out.put_u64(overlay_size);
    out.put_u64(base_size);
    out.put_bytes(digest.data(), digest.size());
}

// Writes the new body and trailer at `end` and makes them durable. Any
// failure, a short write on a full disk or over a file size limit included,
// cuts the file back to `end`, so it stays byte for byte what it was and its
// previous overlay, if any, is still the one in force.
void write_overlay_tail(int fd, uint64_t end, const byte_appender &tail, const std::string &path) {
    try {
        write_all_at(fd, end, tail.data(), tail.size(), path, zark_container_kind);
        if (::fdatasync(fd) != 0) throw_write_failure(path, zark_container_kind, errno);
    } catch (...) {
        // The cut back is the undo; if even that fails, the error still
        // reports the append as failed.
        if (::ftruncate(fd, static_cast<off_t>(end)) == 0) ::fdatasync(fd);
        throw;
    }
}

// Parses the file as it will be once `tail` (new body and trailer) is written
// at `end`: the head of the base container read from `fd`, the tail from
// memory. An override the directories contradict (an "zark.moe.n_experts"
// below an expert id, say) would leave a container that no longer opens, and
// could not even be repaired by another overlay, so it is refused here, before
// a byte is written.
void check_parses_with_tail(int fd, const std::string &path, uint64_t end, uint64_t head_size,
                            const byte_appender &tail) {
    std::vector<std::vector<uint8_t>> loaded(1, std::vector<uint8_t>(head_size));
    read_exact_at(fd, 0, loaded[0].data(), head_size, path);
    std::vector<memory_block> blocks{{0, loaded[0].data(), head_size},
                                     {end, tail.data(), tail.size()}};
    // The parse reads only the head and the overlay; the loop is for a parser
    // that one day looks further.
    for (;;) {
        try {
            parse_container_blocks(blocks, end + tail.size(), path);
            return;
        } catch (const bytes_not_loaded &more) {
            if (more.offset >= end || end - more.offset < more.length) throw;
            loaded.emplace_back(more.length);
            read_exact_at(fd, more.offset, loaded.back().data(), more.length, path);
            blocks.push_back({more.offset, loaded.back().data(), more.length});
        } catch (const text_not_utf8 &) {
            throw;  // the overlay's own texts were checked as they were built
        } catch (metadata_type_error &e) {
            e.suffix = with_overlay;
            throw;
        } catch (const error &e) {
            throw error(e.kind(), std::string(e.what()) + with_overlay, e.os_error());
        }
    }
}

}  // namespace

footer_overlay probe_footer_overlay(const byte_source &source) {
    footer_overlay overlay;
    if (source.size() < overlay_trailer_size) return overlay;
    const uint64_t t = source.size() - overlay_trailer_size;
    uint8_t magic[4];
    source.read_at(t, magic, sizeof(magic));
    if (std::memcmp(magic, overlay_magic, sizeof(magic)) != 0) return overlay;

    trailer_fields f = read_trailer_fields(source, t);
    check_trailer(source, f, t);
    std::string scratch;
    std::string_view body = source.read_view_at(f.overlay_offset, f.overlay_size, scratch);
    if (sha256_bytes(body.data(), body.size()) != f.checksum) {
        source.fail(": ZARK footer overlay checksum mismatch");
    }
    overlay.metadata = parse_body(body, source.path());
    overlay.present = true;
    overlay.generation = f.generation;
    overlay.overlay_offset = f.overlay_offset;
    overlay.overlay_size = f.overlay_size;
    overlay.base_size = f.base_size;
    overlay.checksum = f.checksum;
    return overlay;
}

bool is_structural_key(std::string_view key) {
    for (std::string_view k : structural_keys) {
        if (k == key) return true;
    }
    return false;
}

void merge_footer_overlay(metadata_list &base, metadata_list overlay) {
    std::map<std::string, size_t, std::less<>> positions;
    for (size_t i = 0; i < base.size(); ++i) positions.emplace(base[i].first, i);
    for (auto &entry : overlay) {
        if (is_structural_key(entry.first)) reject_structural_key(entry.first);
        auto found = positions.find(entry.first);
        if (found != positions.end()) {
            base[found->second].second = std::move(entry.second);
        } else {
            positions.emplace(entry.first, base.size());
            base.push_back(std::move(entry));
        }
    }
}

void check_overlay_generation(uint64_t generation) {
    if (generation == 0) {
        throw error(error_kind::invalid_argument,
                    "ZARK footer overlay generation must be non-zero");
    }
}

void append_footer_overlay_file(const std::string &path, const metadata_list &metadata,
                                uint64_t generation) {
    check_overlay_generation(generation);
    byte_appender tail = build_body(metadata);
    refuse_structural_keys(metadata);
    const uint64_t body_size = tail.size();
    sha256_digest digest = sha256_bytes(tail.data(), body_size);

    unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) throw_os_error(path + ": failed to open ZARK file for footer overlay", errno);
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) throw_os_error(path + ": failed to seek ZARK file", errno);
    const container_description parsed =
        parse_container_fd(fd.get(), path, static_cast<uint64_t>(end));
    // Body and trailer go out as one block at the end the trailer records.
    append_trailer(tail, generation, static_cast<uint64_t>(end), body_size, parsed.payload_end,
                   digest);
    check_parses_with_tail(fd.get(), path, static_cast<uint64_t>(end), parsed.header_length, tail);

    // The trailer records `end`; a file that grew since it was parsed would
    // get a body where the trailer does not point.
    off_t now = ::lseek(fd.get(), 0, SEEK_END);
    if (now < 0) throw_os_error(path + ": failed to seek before footer write", errno);
    if (now != end) {
        throw error(error_kind::io, path + ": ZARK file changed during footer overlay append");
    }
    write_overlay_tail(fd.get(), static_cast<uint64_t>(end), tail, path);
}

}  // namespace zarkload
