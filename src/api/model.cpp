// The C++ API's model: what a path names is decided as the Python package
// decides it (loading/sharded.py, loading/open.py), the containers are
// opened, and every tensor is placed in its container.
#include <zarkload/model.h>

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <utility>

#include "api/container_access.h"
#include "api/model_files.h"
#include "base/unique_fd.h"
#include "format/shard_index.h"
#include "format/text.h"

namespace zarkload {

namespace {

// An open model's parts.
struct opened_model {
    std::string path;
    bool sharded = false;
    std::vector<container> containers;
    // Each tensor's container and position there, in the model's order.
    struct place {
        size_t holder;  // in `containers`
        size_t position;
    };
    std::vector<place> order;
    std::map<std::string, size_t, std::less<>> by_name;  // into `order`

    void add(std::string name, size_t holder, size_t position) {
        by_name.emplace(std::move(name), order.size());
        order.push_back({holder, position});
    }
};

// The one container of a model directory converted without shards.
constexpr const char *single_container_name = "model.zark";

opened_model open_single(container c) {
    opened_model s;
    s.path = c.path();
    for (size_t i = 0; i < c.tensor_count(); ++i) s.add(c.tensor(i).name, 0, i);
    s.containers.push_back(std::move(c));
    return s;
}

// A descriptor on the container `name` the index at `index_path` lists.
unique_fd open_listed(const model_directory &directory, const std::string &name,
                      const std::string &index_path) {
    try {
        return directory.open(name);
    } catch (const error &e) {
        if (e.os_error() != ENOENT) throw;
        throw error(error_kind::not_found,
                    directory.path_of(name) + ": listed by the shard index " + index_path +
                        ", but not in " + (directory.path().empty() ? "." : directory.path()),
                    ENOENT);
    }
}

// A container of another conversion, put under a name the index lists, would
// hold tensors of the same names; the conversion's id, in the index and in
// every container's metadata, tells it apart. An index without an id (from
// before there was one) opens its containers as before.
void check_shard_set(const shard_index &index, const std::vector<container> &containers,
                     const std::string &index_path, const std::string &where) {
    if (!index.shard_set) return;
    for (size_t i = 0; i < containers.size(); ++i) {
        const std::optional<metadata_item> found = containers[i].metadata(key_shard_set);
        const bool text = found && found->type() == metadata_type::string;
        if (text && found->as_string() == *index.shard_set) continue;
        std::string held = "none";
        if (text && !found->as_string().empty()) held = found->as_string();
        if (found && !text) held = std::string("a ") + metadata_type_name(found->type());
        throw error(error_kind::corrupt,
                    index_path + ": " + index.shards[i] + " in " + where +
                        " comes from another conversion than the index (shard set " + held +
                        ", the index's " + *index.shard_set + "); convert the model again");
    }
}

// Places every tensor: each container's tensors must be listed under that
// container, and every listed tensor must be in the container it is listed
// under. The model's order is the index's.
void place_tensors(opened_model &s, const shard_index &index) {
    std::map<std::string_view, size_t, std::less<>> listed;  // name -> its position in weight_map
    for (size_t i = 0; i < index.weight_map.size(); ++i) {
        listed.emplace(index.weight_map[i].first, i);
    }
    std::vector<std::optional<size_t>> position(index.weight_map.size());
    for (size_t c = 0; c < s.containers.size(); ++c) {
        const container &shard = s.containers[c];
        for (size_t t = 0; t < shard.tensor_count(); ++t) {
            const std::string name = shard.tensor(t).name;
            auto found = listed.find(name);
            if (found == listed.end() || index.weight_map[found->second].second != c) {
                const std::string said =
                    found == listed.end()
                        ? "does not list it"
                        : "puts it in " + index.shards[index.weight_map[found->second].second];
                throw error(error_kind::corrupt, s.path + ": tensor " + quoted_bytes(name) +
                                                     " is stored in " + index.shards[c] +
                                                     ", but the index " + said);
            }
            position[found->second] = t;
        }
    }
    for (size_t i = 0; i < index.weight_map.size(); ++i) {
        const auto &[name, c] = index.weight_map[i];
        if (!position[i]) {
            throw error(error_kind::corrupt, s.path + ": tensor " + quoted_bytes(name) +
                                                 " is listed in the index, but " +
                                                 index.shards[c] + " does not hold it");
        }
        s.add(name, c, *position[i]);
    }
}

// The model of the index at `index_path`, read through `fd`, whose containers
// are in `directory`.
opened_model open_sharded(const std::string &index_path, unique_fd fd,
                          const model_directory &directory) {
    const shard_index index = read_shard_index(fd.get(), index_path);
    fd.reset();
    opened_model s;
    s.path = index_path;
    s.sharded = true;
    for (const std::string &name : index.shards) {
        unique_fd shard = open_listed(directory, name, index_path);
        s.containers.push_back(
            container_access::adopt_fd(shard.release(), directory.path_of(name)));
    }
    check_shard_set(index, s.containers, index_path, directory.path());
    place_tensors(s, index);
    return s;
}

// A directory holds "model.zark" or one shard index, and not both.
opened_model open_directory(const std::string &path) {
    model_directory directory(path);
    std::vector<std::string> indexes;
    for (std::string &name : directory.names()) {
        if (has_suffix(name, shard_index_suffix)) indexes.push_back(std::move(name));
    }
    const std::string suffix(shard_index_suffix);
    if (directory.holds_regular_file(single_container_name)) {
        std::string both;
        for (const std::string &name : indexes) {
            if (directory.holds_regular_file(name)) both += " and " + name;
        }
        if (!both.empty()) {
            throw error(error_kind::invalid_argument,
                        path + ": holds two models, " + single_container_name + both +
                            "; remove the one that is stale, or open the file you mean");
        }
        return open_single(container::open(directory.path_of(single_container_name)));
    }
    if (indexes.empty()) {
        throw error(error_kind::not_found,
                    path + ": a directory without " + single_container_name +
                        " or a shard index (*" + suffix + ")",
                    ENOENT);
    }
    if (indexes.size() > 1) {
        throw error(error_kind::invalid_argument,
                    path + ": " + std::to_string(indexes.size()) + " shard indexes (*" + suffix +
                        ") in the directory; name the index file to open");
    }
    return open_sharded(directory.path_of(indexes[0]), directory.open(indexes[0]), directory);
}

}  // namespace

struct model::state : opened_model {
    explicit state(opened_model parts) : opened_model(std::move(parts)) {}
};

model::model(std::unique_ptr<state> s) : state_(std::move(s)) {}
model::model(model &&) noexcept = default;
model &model::operator=(model &&) noexcept = default;
model::~model() = default;

model model::open(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return model(std::make_unique<state>(open_directory(path)));
    }
    if (!has_suffix(path, ".json")) {
        return model(std::make_unique<state>(open_single(container::open(path))));
    }
    // The index itself is the caller's choice, wherever a link to it leads;
    // its containers stay in its directory.
    model_directory directory(directory_of(path));
    return model(std::make_unique<state>(
        open_sharded(path, open_regular_file(path, "shard index"), directory)));
}

const std::string &model::path() const { return state_->path; }
bool model::sharded() const { return state_->sharded; }
size_t model::tensor_count() const { return state_->order.size(); }

std::vector<tensor_info> model::tensors() const {
    std::vector<tensor_info> out;
    out.reserve(state_->order.size());
    for (const opened_model::place &p : state_->order) {
        out.push_back(state_->containers[p.holder].tensor(p.position));
    }
    return out;
}

bool model::contains(std::string_view name) const {
    return state_->by_name.find(name) != state_->by_name.end();
}

const container &model::container_of(std::string_view name) const {
    auto found = state_->by_name.find(name);
    if (found == state_->by_name.end()) {
        throw error(error_kind::not_found, state_->path + ": no tensor named " + std::string(name));
    }
    return state_->containers[state_->order[found->second].holder];
}

tensor_info model::tensor(std::string_view name) const { return container_of(name).tensor(name); }

const std::vector<container> &model::containers() const { return state_->containers; }

std::vector<std::string> model::container_paths() const {
    std::vector<std::string> out;
    for (const container &c : state_->containers) out.push_back(c.path());
    return out;
}

std::vector<std::string> model::metadata_keys() const {
    return state_->containers.front().metadata_keys();
}

std::optional<metadata_item> model::metadata(std::string_view key) const {
    return state_->containers.front().metadata(key);
}

std::optional<std::string> model::metadata_string(std::string_view key) const {
    return state_->containers.front().metadata_string(key);
}

std::optional<int64_t> model::metadata_integer(std::string_view key) const {
    return state_->containers.front().metadata_integer(key);
}

std::optional<double> model::metadata_number(std::string_view key) const {
    return state_->containers.front().metadata_number(key);
}

uint64_t model::read(std::string_view name, void *destination, uint64_t capacity) const {
    return container_of(name).read(name, destination, capacity);
}

uint64_t model::read_to_device(std::string_view name, uint64_t device_address,
                               uint64_t capacity) const {
    return container_of(name).read_to_device(name, device_address, capacity);
}

}  // namespace zarkload
