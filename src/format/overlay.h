// Footer overlays: metadata overrides appended to a finished container.
//
// An overlay is a body ("ZKOV", u64 entry count, typed metadata entries)
// followed, at the very end of the file, by a 68-byte trailer: "ZKOV", u64
// generation (non-zero), u64 body offset, u64 body size (non-zero), u64 size
// of the base container, SHA-256 of the body. Only the last trailer counts;
// appending another overlay supersedes the earlier ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/binary.h"
#include "format/metadata.h"
#include "base/checksum.h"

namespace zarkload {

inline constexpr char overlay_magic[4] = {'Z', 'K', 'O', 'V'};
inline constexpr uint64_t overlay_trailer_size = 68;

// What the probe found at the end of a file; all zero and empty when absent.
struct footer_overlay {
    bool present = false;
    uint64_t generation = 0;
    uint64_t overlay_offset = 0;
    uint64_t overlay_size = 0;
    uint64_t base_size = 0;
    sha256_digest checksum{};
    metadata_list metadata;
};

// Looks for a trailer in the last 68 bytes of `source` (whose size must be
// the whole file) and, when one is there, checks it and reads its body. A
// tail without the magic is simply no overlay; any other fault throws.
footer_overlay probe_footer_overlay(const byte_source &source);

// Whether `key` describes the base container's byte layout and so may never
// be overridden.
bool is_structural_key(std::string_view key);

// Sets each overlay entry in `base`, in the overlay's order; a structural key
// throws "ZARK footer overlay cannot override structural key: " + key.
// A key `base` already holds keeps its place.
void merge_footer_overlay(metadata_list &base, metadata_list overlay);

// Throws invalid_argument unless `generation` can be recorded (non-zero).
void check_overlay_generation(uint64_t generation);

// Appends a new overlay holding `metadata` to the container at `path`, after
// parsing the whole file with the overlay in place: an override the
// directories contradict is refused before a byte is written.
void append_footer_overlay_file(const std::string &path, const metadata_list &metadata,
                                uint64_t generation);

}  // namespace zarkload
