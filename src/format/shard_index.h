// The shard index: a small JSON file beside the containers a model is split
// into, which names them and the container of every tensor.
//
//     {"format": "zarkload-shards", "version": 1,
//      "shards": ["model-00001-of-00002.zark", "model-00002-of-00002.zark"],
//      "weight_map": {"embed": "model-00001-of-00002.zark", ...}}
//
// "shards" lists the containers in order, as plain file names in the index's
// directory; "weight_map" names the container of every tensor, in tensor
// order. An optional "shard_set" is the id of the conversion that wrote the
// model, which that conversion also stores in the metadata of every container
// (key_shard_set), so that a container of another conversion under a listed
// name is found out. Other members are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarkload {

inline constexpr std::string_view shard_index_format = "zarkload-shards";
inline constexpr uint64_t shard_index_version = 1;
// What a shard index's file name ends in.
inline constexpr std::string_view shard_index_suffix = ".zark.index.json";
// Largest index read; a million tensor names fit in well under this.
inline constexpr uint64_t max_shard_index_bytes = 256ull << 20;
// The container metadata key holding the conversion's id ("shard_set").
inline constexpr const char *key_shard_set = "zark.shard_set";

struct shard_index {
    std::vector<std::string> shards;
    // Tensor name and the position of its container in `shards`, in the
    // index's order.
    std::vector<std::pair<std::string, size_t>> weight_map;
    std::optional<std::string> shard_set;
};

// Whether `name` stays in its directory: not empty, no '/', no NUL, not "."
// or "..".
bool plain_file_name(std::string_view name);

// The index in `text`, read from `path`. A document that is not strict JSON
// (format/json.h) or breaks the rules above throws a corrupt error
// path + ": not a valid zarkload shard index: " + what is wrong; a version
// other than 1 throws an unsupported error in the same words.
shard_index parse_shard_index(std::string_view text, const std::string &path);

// Reads the index open at `fd` (never closed or moved) and parses it; an
// index larger than max_shard_index_bytes is refused before it is parsed.
shard_index read_shard_index(int fd, const std::string &path);

}  // namespace zarkload
