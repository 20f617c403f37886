// The compact tensor directory.
#include "format/container_index.h"

#include <algorithm>
#include <stdexcept>

#include "base/error.h"
#include "format/text.h"

namespace zarkload {

// Returns the position in texts_ of a dtype or storage format, adding the text the first time it
// is seen. Ids are positions in texts_, so they stay valid as texts are added. add() calls this
// before pushing its own entry, so the shortcut below compares against the previous tensor and a
// run of like tensors skips the map lookup.
uint32_t container_index::text_id(std::string_view text) {
    // Neighbouring entries mostly share their dtype and storage format.
    if (!entries_.empty()) {
        const entry &last = entries_.back();
        if (texts_[last.dtype] == text) return last.dtype;
        if (texts_[last.storage_format] == text) return last.storage_format;
    }
    auto found = text_ids_.find(text);
    if (found != text_ids_.end()) return found->second;
    uint32_t id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(text);
    text_ids_.emplace(std::string(text), id);
    return id;
}

// Each offset is taken before its vector grows, so it marks the start of this tensor's slice of
// names_, dims_ and chunks_. name_size, chunk_count and the text ids are 32-bit, so larger values
// would be truncated by the casts.
void container_index::add(std::string_view name, std::string_view dtype,
                          std::string_view storage_format, const uint64_t *dims, uint32_t rank,
                          const fields &f, const std::vector<chunk_record> &chunks) {
    entry e;
    e.name_offset = names_.size();
    e.name_size = static_cast<uint32_t>(name.size());
    e.dims_offset = dims_.size();
    e.rank = rank;
    e.chunks_offset = chunks_.size();
    e.chunk_count = static_cast<uint32_t>(chunks.size());
    e.dtype = text_id(dtype);
    e.storage_format = text_id(storage_format);
    e.f = f;
    names_.append(name);
    dims_.insert(dims_.end(), dims, dims + rank);
    chunks_.insert(chunks_.end(), chunks.begin(), chunks.end());
    entries_.push_back(e);
}

void container_index::finish(std::vector<uint32_t> by_name) { by_name_ = std::move(by_name); }

std::string_view container_index::name(size_t i) const {
    const entry &e = entries_[i];
    return std::string_view(names_).substr(e.name_offset, e.name_size);
}

// Binary search over by_name_, which finish() must have filled sorted by name. With duplicate
// names, lower_bound lands on the first, which is the earliest in directory order. Before finish()
// the list is empty, so every lookup returns -1.
int64_t container_index::find(std::string_view wanted) const {
    auto it = std::lower_bound(by_name_.begin(), by_name_.end(), wanted,
                               [this](uint32_t i, std::string_view n) { return name(i) < n; });
    if (it == by_name_.end() || name(*it) != wanted) return -1;
    return *it;
}

// Checks every name, then each distinct dtype or storage-format text once, since texts_ holds each
// only once. The first text that fails throws, so later ones go unchecked.
void container_index::check_texts(const std::string &path) const {
    for (size_t i = 0; i < size(); ++i) {
        require_utf8_shown(name(i), path + ": tensor name is not valid UTF-8: ");
    }
    for (const std::string &text : texts_) {
        require_utf8_shown(text, path + ": storage format is not valid UTF-8: ");
    }
}

}  // namespace zarkload
