// zarkload's C++ face for a model as the Python package opens one: a single
// ZARK container, a model split over several containers by a shard index
// (*.zark.index.json), or a model directory holding either. Its tensors are
// listed and read as one set, whichever container holds each.
//
// What is opened, by the package's rules:
// - a directory holds "model.zark" (that container is opened) or exactly one
//   shard index; one holding both is refused, naming both files, since which
//   model is meant cannot be told;
// - a path ending in ".json" is a shard index, any other path a container;
// - every container an index lists is a plain file name in the index's
//   directory, opened without leaving that directory's tree: a symbolic link
//   within it is followed, one out of it is refused (the links of a Hugging
//   Face cache snapshot into its repository's blobs count as within);
// - only regular files are opened: a FIFO or a device is refused before
//   anything reads from it, never waited on;
// - every tensor of every container is listed in the index's "weight_map"
//   under its own container, and the index lists nothing else; an index that
//   names the conversion that wrote it ("shard_set") opens only containers
//   carrying the same id.
// Every failure throws zarkload::error naming the file.
//
//     zarkload::model m = zarkload::model::open("models/llama");
//     for (const zarkload::tensor_info &t : m.tensors()) { ... }
//     std::vector<float> w(m.tensor("w").logical_nbytes / sizeof(float));
//     m.read("w", w.data(), w.size() * sizeof(float));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zarkload/container.h>
#include <zarkload/error.h>
#include <zarkload/metadata.h>

namespace zarkload {

// An open model: its containers, open for its whole life, and where each
// tensor is.
class model {
public:
    // Opens the container, shard index or model directory at `path`.
    static model open(const std::string &path);

    model(model &&) noexcept;
    model &operator=(model &&) noexcept;
    ~model();

    // The shard index or the container opened (a directory's included).
    const std::string &path() const;
    // Whether a shard index ties the containers together.
    bool sharded() const;

    // Tensors in the index's "weight_map" order, or a single container's
    // directory order.
    size_t tensor_count() const;
    std::vector<tensor_info> tensors() const;
    // Throws not_found when no tensor has this name.
    tensor_info tensor(std::string_view name) const;
    bool contains(std::string_view name) const;
    // The container holding tensor `name`; throws not_found.
    const container &container_of(std::string_view name) const;

    // The containers in the index's order (the one container otherwise).
    const std::vector<container> &containers() const;
    std::vector<std::string> container_paths() const;

    // The first container's metadata, as container's accessors give it; a
    // converter gives every container of a model the same metadata.
    std::vector<std::string> metadata_keys() const;
    std::optional<metadata_item> metadata(std::string_view key) const;
    std::optional<std::string> metadata_string(std::string_view key) const;
    std::optional<int64_t> metadata_integer(std::string_view key) const;
    std::optional<double> metadata_number(std::string_view key) const;

    // As container::read and container::read_to_device, from the container
    // holding tensor `name`.
    uint64_t read(std::string_view name, void *destination, uint64_t capacity) const;
    uint64_t read_to_device(std::string_view name, uint64_t device_address,
                            uint64_t capacity) const;

private:
    struct state;
    explicit model(std::unique_ptr<state> s);

    std::unique_ptr<state> state_;
};

}  // namespace zarkload
