// A parsed tensor directory held in native memory: one fixed-size entry per
// tensor, the names back to back in one string, and the names sorted once for
// lookups. A container with a million tensors then opens without an object
// per tensor; bindings build the objects of the tensors their callers touch.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "format/container.h"
#include "format/vocabulary.h"

namespace zarkload {

class container_index {
public:
    // One directory entry with its defaults applied; the texts and the shape
    // are given separately to add().
    struct fields {
        uint64_t payload_offset = 0;
        uint64_t logical_nbytes = 0;
        uint64_t stored_nbytes = 0;
        uint32_t tensor_flags = 0;
        uint32_t compression_codec = 0;
        uint32_t shuffle_elem_size = 0;
        uint32_t checksum_type = 0;
        checksum_field checksum{};
    };

    // Appends the next tensor of the directory. `dims` are in the callers'
    // order; `chunks` are sorted as the parser returns them.
    void add(std::string_view name, std::string_view dtype, std::string_view storage_format,
             const uint64_t *dims, uint32_t rank, const fields &f,
             const std::vector<chunk_record> &chunks);
    // Call once after the last add(), with the positions of every entry
    // sorted by name (ties in directory order).
    void finish(std::vector<uint32_t> by_name);

    size_t size() const { return entries_.size(); }
    std::string_view name(size_t i) const;
    // The position of the tensor called `name`, or -1.
    int64_t find(std::string_view name) const;

    // The fields, texts, shape and chunks of tensor i. REQUIRES: i < size().
    const fields &tensor_fields(size_t i) const { return entries_[i].f; }
    const std::string &dtype(size_t i) const { return texts_[entries_[i].dtype]; }
    const std::string &storage_format(size_t i) const { return texts_[entries_[i].storage_format]; }
    const uint64_t *dims(size_t i) const { return dims_.data() + entries_[i].dims_offset; }
    uint32_t rank(size_t i) const { return entries_[i].rank; }
    const chunk_record *chunks(size_t i) const { return chunks_.data() + entries_[i].chunks_offset; }
    uint32_t chunk_count(size_t i) const { return entries_[i].chunk_count; }
    // Throws text_not_utf8 with path + ": tensor name is not valid UTF-8: "
    // (or "storage format") and the text for the first one that is not UTF-8.
    void check_texts(const std::string &path) const;

private:
    struct entry {
        uint64_t name_offset;
        uint64_t dims_offset;
        uint64_t chunks_offset;
        uint32_t name_size;
        uint32_t rank;
        uint32_t chunk_count;
        uint32_t dtype;           // into texts_
        uint32_t storage_format;  // into texts_
        fields f;
    };

    uint32_t text_id(std::string_view text);

    std::string names_;
    std::vector<entry> entries_;
    std::vector<uint64_t> dims_;
    std::vector<chunk_record> chunks_;
    std::vector<std::string> texts_;
    // Dtypes and storage formats repeat across a directory: each distinct
    // text is kept once.
    std::map<std::string, uint32_t, std::less<>> text_ids_;
    std::vector<uint32_t> by_name_;
};

}  // namespace zarkload
