// Native tests of the C++ model API: a model opens from its shard index, its
// directory or its one container, by the Python package's rules (one model
// per directory, containers inside the directory's tree, regular files only,
// an index and its containers that agree), containers refuse indexes and
// directories by name, and metadata of every stored type reads back.
#include <zarkload/container.h>
#include <zarkload/metadata.h>
#include <zarkload/model.h>
#include <zarkload/writer.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/metadata_item.h"
#include "check.h"
#include "format/metadata.h"
#include "format/overlay.h"

namespace {

using native_test::kind_thrown;
using native_test::temp_dir;
using k = zarkload::error_kind;
using tensors = std::vector<std::pair<std::string, std::vector<float>>>;

// Each tensor's contents come from its name alone, so a check can rebuild them from the name
// without knowing which container holds the tensor: 4 + name length floats, starting at the first
// character's code and rising by 0.25. For "a" (code 97) that gives 5 values: 97, 97.25, 97.5,
// 97.75, 98.
std::vector<float> values_of(const std::string &name) {
    std::vector<float> v(4 + name.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(name[0]) + 0.25f * i;
    return v;
}

// A container named `title` in its metadata, holding `names` (values_of each).
void write_container(const std::string &path, const std::vector<std::string> &names,
                     const std::string &title) {
    // Every tensor is stored zstd-compressed with a one-dimensional shape of its value count, so
    // reads in these tests always go through decompression.
    zarkload::writer w(path);
    // The title lands under general.name; the model tests read it back to see which container a
    // model's metadata comes from.
    w.set_string("general.name", title);
    for (const std::string &name : names) {
        const std::vector<float> v = values_of(name);
        w.add_tensor(name, "F32", {v.size()}, v.data(), v.size() * sizeof(float),
                     zarkload::compression::zstd);
    }
    // finish is called only after the title and every tensor have been added.
    w.finish();
}

// O_TRUNC makes a rewrite replace the whole file, which lets a test overwrite the index that
// write_model left with a different one. A short or failed write fails the check.
void write_text(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The shard index is assembled as raw JSON text. weight_map and shards are spliced in verbatim,
// and extra goes right after weight_map, so it must begin with a comma, e.g. `, "shard_set":
// "s1"`. The default lists both shards that write_model creates.
std::string index_json(const std::string &weight_map, const std::string &extra = "",
                       const std::string &shards = R"(["m-1.zark", "m-2.zark"])") {
    return R"({"format": "zarkload-shards", "version": 1, "shards": )" + shards +
           R"(, "weight_map": )" + weight_map + extra + "}";
}

// b is listed first on purpose: the model's tensor order is expected to follow this map (b, a, c),
// not the order the containers store them in.
const std::string weight_map = R"({"b": "m-2.zark", "a": "m-1.zark", "c": "m-1.zark"})";

// A two-container model in `directory` (created): a and c in m-1.zark, b in
// m-2.zark, listed b, a, c; and a config.json beside them.
void write_model(const std::string &directory) {
    ::mkdir(directory.c_str(), 0755);
    write_container(directory + "/m-1.zark", {"a", "c"}, "m-1");
    write_container(directory + "/m-2.zark", {"b"}, "m-2");
    // This name matches the *.zark.index.json pattern that opening a directory looks for.
    write_text(directory + "/m.zark.index.json", index_json(weight_map));
    // A non-model JSON file beside the index; opening the directory must not count it as an index
    // or a container.
    write_text(directory + "/config.json", "{}");
}

// Reads every tensor the model lists into a buffer of logical_nbytes / 4 floats, checks that read
// reports the full byte count, and compares the result with the values the name implies.
void check_reads(const zarkload::model &m) {
    for (const zarkload::tensor_info &t : m.tensors()) {
        std::vector<float> got(t.logical_nbytes / sizeof(float));
        CHECK(m.read(t.name, got.data(), got.size() * sizeof(float)) == t.logical_nbytes);
        CHECK(got == values_of(t.name));
    }
}

// Keeps the order of m.tensors(), so comparing the result checks ordering as well as membership.
std::vector<std::string> names_of(const zarkload::model &m) {
    std::vector<std::string> out;
    for (const zarkload::tensor_info &t : m.tensors()) out.push_back(t.name);
    return out;
}

// Fails the check rather than hanging: if something still waits to open the
// FIFO after a while, a writer appears so that the open returns.
class hang_guard {
public:
    // The FIFO is created first, so the code under test finds it at the path. If done_ is still
    // false after 10 seconds, the thread opens the FIFO O_RDWR | O_NONBLOCK; on Linux that counts
    // as a writer, so a reader blocked in open returns, and the descriptor is closed at once.
    explicit hang_guard(std::string fifo) : fifo_(std::move(fifo)) {
        CHECK(::mkfifo(fifo_.c_str(), 0644) == 0);
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate form returns false only when the timeout passes with done_ still
            // unset, so a spurious wakeup does not trigger the rescue.
            if (!done_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
                fired_ = true;
                ::close(::open(fifo_.c_str(), O_RDWR | O_NONBLOCK));
            }
        });
    }
    // done_ is set under the mutex before notifying, so the waiting thread cannot miss it between
    // checking the predicate and sleeping. fired_ is read only after join, so the thread's write
    // to it is complete.
    ~hang_guard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
        // A guard that fired means some open blocked on the FIFO, which is the hang these tests
        // must not have.
        CHECK(!fired_);  // the FIFO was waited on
    }

private:
    // Path of the FIFO that the constructor creates and the rescue thread opens.
    std::string fifo_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    // Set only by the destructor, under mutex_.
    bool done_ = false;
    // Written by the rescue thread, read only after it has been joined.
    bool fired_ = false;
    std::thread thread_;
};

// Returns "" when realpath fails. Messages name the model directory by its resolved path, which
// can differ from the temp path when that path runs through a link.
std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? resolved : "";
}

// ---- What a path names ----------------------------------------------------------

void a_model_opens_from_its_index_its_directory_or_one_container() {
    // The model directory holds two containers and an index; single holds one container named
    // model.zark and a config.json.
    temp_dir dir;
    const std::string model = dir.file("model"), single = dir.file("single");
    write_model(model);
    ::mkdir(single.c_str(), 0755);
    write_container(single + "/model.zark", {"x", "y"}, "single");
    write_text(single + "/config.json", "{}");
    const std::vector<std::string> shards = {model + "/m-1.zark", model + "/m-2.zark"};
    // opened is the path passed to open; path, sharded, names and containers are what the model
    // should report; title is the general.name it should see.
    struct way {
        std::string opened, path;
        bool sharded;
        std::vector<std::string> names, containers;
        std::string title;
    };
    // The index file, the directory, and the directory with a trailing slash all resolve to the
    // index. A shard named directly opens as an unsharded model of that one container. A directory
    // holding only model.zark opens that file.
    const way cases[] = {
        {model + "/m.zark.index.json", model + "/m.zark.index.json", true, {"b", "a", "c"},
         shards, "m-1"},
        {model, model + "/m.zark.index.json", true, {"b", "a", "c"}, shards, "m-1"},
        {model + "/", model + "/m.zark.index.json", true, {"b", "a", "c"}, shards, "m-1"},
        {model + "/m-1.zark", model + "/m-1.zark", false, {"a", "c"}, {model + "/m-1.zark"}, "m-1"},
        {single, single + "/model.zark", false, {"x", "y"}, {single + "/model.zark"}, "single"},
    };
    for (const way &w : cases) {
        const zarkload::model m = zarkload::model::open(w.opened);
        CHECK(m.path() == w.path);
        CHECK(m.sharded() == w.sharded);
        // tensor_count and names_of are checked together, so the count has to agree with the
        // listing, in the index's order.
        CHECK(m.tensor_count() == w.names.size() && names_of(m) == w.names);
        CHECK(m.container_paths() == w.containers && m.containers().size() == w.containers.size());
        // Sharded cases expect "m-1", so a sharded model takes its metadata from its first
        // container.
        CHECK(m.metadata_string("general.name") == w.title);
        CHECK(m.metadata("general.name")->as_string() == w.title);
        CHECK(m.metadata_keys() == m.containers().front().metadata_keys());
        check_reads(m);
        for (const std::string &name : w.names) {
            // container_of must name a container that really holds the tensor, not just any
            // container of the model.
            CHECK(m.contains(name) && m.container_of(name).find(name));
            CHECK(m.tensor(name).logical_nbytes == values_of(name).size() * sizeof(float));
        }
        CHECK(!m.contains("absent"));
        std::string what;
        CHECK(kind_thrown([&] { m.tensor("absent"); }, &what) == k::not_found);
        // The not-found message starts with the resolved model path: for a directory open that is
        // the index path, not the directory.
        CHECK(what == w.path + ": no tensor named absent");
        float out[1];
        CHECK(kind_thrown([&] { m.read("absent", out, sizeof(out)); }) == k::not_found);
    }

    // An index in the current directory: its containers are named bare.
    char cwd[PATH_MAX];
    // Moves into the model directory so the index can be named by a relative path. The container
    // paths are then expected relative too, with no directory prefix.
    CHECK(::getcwd(cwd, sizeof(cwd)) != nullptr && ::chdir(model.c_str()) == 0);
    const zarkload::model here = zarkload::model::open("m.zark.index.json");
    CHECK(here.container_paths() == std::vector<std::string>({"m-1.zark", "m-2.zark"}));
    check_reads(here);
    // Restores the working directory, because the tests that run afterwards use paths built from
    // their own temp directories.
    CHECK(::chdir(cwd) == 0);
}

// Covers the directory rules in order: empty, model.zark beside an index, a second index, two
// indexes alone, and a directory that only looks like an index.
void a_directory_holds_one_model() {
    temp_dir dir;
    const std::string path = dir.file("m");
    ::mkdir(path.c_str(), 0755);
    std::string what;
    // An empty directory is not_found, not invalid_argument: nothing there could be opened.
    CHECK(kind_thrown([&] { zarkload::model::open(path); }, &what) == k::not_found);
    CHECK(what == path + ": a directory without model.zark or a shard index (*.zark.index.json)");

    write_model(path);
    // model.zark beside an index counts as two models. The message names model.zark first, then
    // the index.
    write_container(path + "/model.zark", {"z"}, "single");
    CHECK(kind_thrown([&] { zarkload::model::open(path); }, &what) == k::invalid_argument);
    CHECK(what == path + ": holds two models, model.zark and m.zark.index.json; remove the one "
                         "that is stale, or open the file you mean");
    // Either file still opens when named.
    CHECK(zarkload::model::open(path + "/model.zark").tensor_count() == 1);
    CHECK(zarkload::model::open(path + "/m.zark.index.json").tensor_count() == 3);

    // With a second index, the message joins all three candidates with "and".
    write_text(path + "/n.zark.index.json", index_json(weight_map));
    CHECK(kind_thrown([&] { zarkload::model::open(path); }, &what) == k::invalid_argument);
    CHECK(what == path + ": holds two models, model.zark and m.zark.index.json and "
                         "n.zark.index.json; remove the one that is stale, or open the file you "
                         "mean");
    ::unlink((path + "/model.zark").c_str());
    // Without model.zark, two indexes get their own message, which gives a count.
    CHECK(kind_thrown([&] { zarkload::model::open(path); }, &what) == k::invalid_argument);
    CHECK(what == path + ": 2 shard indexes (*.zark.index.json) in the directory; name the "
                         "index file to open");

    // Only a regular file counts as a second model beside model.zark.
    ::unlink((path + "/n.zark.index.json").c_str());
    ::unlink((path + "/m.zark.index.json").c_str());
    ::mkdir((path + "/old.zark.index.json").c_str(), 0755);
    // Rewritten because model.zark was unlinked above.
    write_container(path + "/model.zark", {"z"}, "single");
    CHECK(zarkload::model::open(path).path() == path + "/model.zark");
}

// ---- Containers stay in the directory's tree -------------------------------------------

// Each way of putting m-2.zark out of bounds: `model` is the model directory,
// `outside` a directory beside it holding a model of the same kind.
const std::map<std::string, std::function<void(const std::string &, const std::string &)>>
    links_out = {
        {"absolute", [](const std::string &model, const std::string &outside) {
             // An absolute link straight into the neighbouring model's directory.
             CHECK(::symlink((outside + "/m-2.zark").c_str(), (model + "/m-2.zark").c_str()) == 0);
         }},
        {"relative-dotdot", [](const std::string &model, const std::string &) {
             // A relative link that climbs out with "..".
             CHECK(::symlink("../outside/m-2.zark", (model + "/m-2.zark").c_str()) == 0);
         }},
        {"etc-passwd", [](const std::string &model, const std::string &) {
             // A link to a file that is no container at all. The refusal must come from its
             // location, before its content is read.
             CHECK(::symlink("/etc/passwd", (model + "/m-2.zark").c_str()) == 0);
         }},
        {"through-linked-directory", [](const std::string &model, const std::string &) {
             // Two links: m-2.zark points at sub/m-2.zark, which looks inside the tree, but sub
             // itself leads outside. So the check has to resolve the whole path, not just the
             // first link's text.
             CHECK(::symlink("../outside", (model + "/sub").c_str()) == 0);
             CHECK(::symlink("sub/m-2.zark", (model + "/m-2.zark").c_str()) == 0);
         }},
};

// Each way gets a fresh temp directory. outside holds a full model, so the linked file is a valid
// container and only its location can cause the refusal.
void a_container_linked_out_of_the_model_directory_is_refused() {
    for (const auto &[how, link] : links_out) {
        temp_dir dir;
        const std::string model = dir.file("model"), outside = dir.file("outside");
        write_model(model);
        write_model(outside);
        ::unlink((model + "/m-2.zark").c_str());
        link(model, outside);
        // Both ways of opening, by the directory and by the index, must refuse the link.
        for (const std::string &opened : {model, model + "/m.zark.index.json"}) {
            try {
                zarkload::model::open(opened);
                // A string literal is a non-null pointer, so this check always fails: it marks
                // that open returned when it should have thrown.
                CHECK(!"refused");
            } catch (const zarkload::error &e) {
                const std::string what = e.what();
                // The refusal is an io error that carries EACCES as its OS error.
                CHECK(e.kind() == k::io && e.os_error() == EACCES);
                // rfind with position 0 tests for a prefix: the message must start with the linked
                // container's path.
                CHECK(what.rfind(model + "/m-2.zark: a link to ", 0) == 0);
                CHECK(what.find(", outside the model directory " + real_path(model)) !=
                      std::string::npos);
                // Prints the message when the kind is wrong, so the failing way can be identified
                // from the output.
                if (e.kind() != k::io) std::fprintf(stderr, "%s: %s\n", how.c_str(), e.what());
            }
        }
    }
}

// A relative link into store/ and then an absolute link to the same file both resolve inside the
// model directory, so both must read.
void links_within_the_tree_are_followed() {
    temp_dir dir;
    const std::string model = dir.file("model");
    write_model(model);
    ::mkdir((model + "/store").c_str(), 0755);
    CHECK(::rename((model + "/m-2.zark").c_str(), (model + "/store/m-2.zark").c_str()) == 0);
    CHECK(::symlink("store/m-2.zark", (model + "/m-2.zark").c_str()) == 0);
    check_reads(zarkload::model::open(model));
    ::unlink((model + "/m-2.zark").c_str());
    CHECK(::symlink((model + "/store/m-2.zark").c_str(), (model + "/m-2.zark").c_str()) == 0);
    check_reads(zarkload::model::open(model));

    // The index named by the caller may be anywhere; found by listing, it
    // must stay inside too.
    const std::string listed = model + "/m.zark.index.json", away = dir.file("m.zark.index.json");
    // The index is moved outside the tree and linked back under its usual name.
    CHECK(::rename(listed.c_str(), away.c_str()) == 0);
    CHECK(::symlink(away.c_str(), listed.c_str()) == 0);
    // Named by the caller, an index is opened wherever its link leads.
    check_reads(zarkload::model::open(model + "/m.zark.index.json"));
    std::string what;
    // Found by listing the directory, the same index is refused, because its resolved location is
    // outside.
    CHECK(kind_thrown([&] { zarkload::model::open(model); }, &what) == k::io);
    CHECK(what.find("outside the model directory") != std::string::npos);
}

// A model laid out as the Hugging Face cache keeps it: the snapshot's files
// are links to ../../blobs/<n> of the repository `blobs_repository`.
std::string cache_snapshot(const std::string &hub, const std::string &blobs_repository) {
    // Builds hub/models--org--tiny/snapshots/0123abc, with the blobs in
    // hub/<blobs_repository>/blobs.
    const std::string repository = hub + "/models--org--tiny";
    const std::string snapshot = repository + "/snapshots/0123abc";
    const std::string blobs = hub + "/" + blobs_repository + "/blobs";
    // mkdir errors are ignored. For the default repository, the repository and blobs paths repeat,
    // so the second mkdir finds the directory already there.
    for (const std::string &d : {hub, repository, repository + "/snapshots",
                                 hub + "/" + blobs_repository, blobs}) {
        ::mkdir(d.c_str(), 0755);
    }
    write_model(snapshot);
    int i = 0;
    // Each model file becomes blob0, blob1 or blob2 in turn (m-1.zark is blob0) and is replaced by
    // a relative link to it.
    for (const char *name : {"m-1.zark", "m-2.zark", "m.zark.index.json"}) {
        const std::string blob = blobs + "/blob" + std::to_string(i++);
        CHECK(::rename((snapshot + "/" + name).c_str(), blob.c_str()) == 0);
        // From the snapshot directory, ../../ reaches the repository, so ../../blobs/blob0 stays
        // within it. For another repository, ../../../ reaches hub, giving e.g.
        // ../../../models--other--repo/blobs/blob0.
        const std::string target =
            (blobs_repository == "models--org--tiny" ? "../../blobs/" : "../../../" +
             blobs_repository + "/blobs/") + blob.substr(blob.rfind('/') + 1);
        CHECK(::symlink(target.c_str(), (snapshot + "/" + name).c_str()) == 0);
    }
    return snapshot;
}

void a_hugging_face_cache_snapshot_reads_through_its_blob_links() {
    temp_dir dir;
    // Blobs of the snapshot's own repository sit above the snapshot directory, yet must read.
    check_reads(zarkload::model::open(cache_snapshot(dir.file("hub"), "models--org--tiny")));
    temp_dir other;
    std::string what;
    // Blobs in another repository under the same hub must be refused as outside.
    CHECK(kind_thrown([&] {
              zarkload::model::open(cache_snapshot(other.file("hub"), "models--other--repo"));
          }, &what) == k::io);
    CHECK(what.find("outside the model directory") != std::string::npos);
}

// ---- Regular files only --------------------------------------------------------------------

void bind_socket(const std::string &path, int &server) {
    // The socket is bound at path, which creates a socket file there. sun_path is
    // value-initialised, so copying at most sizeof - 1 bytes keeps it zero-terminated. The caller
    // closes server.
    server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    CHECK(::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);
}

// Each kind replaces m-2.zark in a fresh model, so only that one file is wrong.
void only_regular_files_are_opened() {
    for (const char *special : {"fifo", "socket", "directory"}) {
        temp_dir dir;
        const std::string model = dir.file("m");
        write_model(model);
        const std::string shard = model + "/m-2.zark";
        ::unlink(shard.c_str());
        // A directory gets its own wording; a FIFO and a socket share "not a regular file".
        const std::string expected =
            shard + (std::strcmp(special, "directory") == 0 ? ": is a directory"
                                                            : ": not a regular file");
        int server = -1;
        std::unique_ptr<hang_guard> guard;
        // Opening a FIFO for reading blocks until a writer appears. The guard turns such a blocked
        // open into a failed check instead of a hung test.
        if (std::strcmp(special, "fifo") == 0) guard = std::make_unique<hang_guard>(shard);
        if (std::strcmp(special, "socket") == 0) bind_socket(shard, server);
        if (std::strcmp(special, "directory") == 0) ::mkdir(shard.c_str(), 0755);
        std::string what;
        CHECK(kind_thrown([&] { zarkload::model::open(model); }, &what) == k::invalid_argument);
        CHECK(what == expected);
        // Named directly as a container (a directory named is a model directory).
        CHECK(kind_thrown([&] { zarkload::container::open(shard); }) == k::invalid_argument);
        // model::open on a directory path treats it as a model directory, so only the FIFO and
        // socket are checked this way.
        if (std::strcmp(special, "directory") != 0) {
            CHECK(kind_thrown([&] { zarkload::model::open(shard); }, &what) == k::invalid_argument);
            CHECK(what == expected);
        }
        // Destroys the guard now, which joins its thread and checks that it never fired, before
        // this iteration's temp directory goes away.
        guard.reset();
        if (server >= 0) ::close(server);
    }
    temp_dir dir;
    const std::string index = dir.file("m.zark.index.json");
    // The index itself is a FIFO this time, named directly.
    hang_guard guard(index);
    std::string what;
    CHECK(kind_thrown([&] { zarkload::model::open(index); }, &what) == k::invalid_argument);
    CHECK(what == index + ": not a regular file");
}

// ---- An index and its containers agree -------------------------------------------------

void an_index_and_its_containers_must_agree() {
    // Each case writes its own index over the one write_model made.
    struct change {
        std::string index;  // the index written instead
        k kind;
        std::string said;   // after the index path
    };
    // The cases, in order: an index that omits b; b placed in the wrong shard; a placed in the
    // wrong shard; an extra tensor no container holds, with its control character shown escaped as
    // \x0a; a listed third shard that does not exist; and a duplicated shards key, reported with
    // its position.
    const change cases[] = {
        {index_json(R"({"a": "m-1.zark", "c": "m-1.zark"})"), k::corrupt,
         ": tensor 'b' is stored in m-2.zark, but the index does not list it"},
        {index_json(R"({"b": "m-1.zark", "a": "m-1.zark", "c": "m-1.zark"})"), k::corrupt,
         ": tensor 'b' is stored in m-2.zark, but the index puts it in m-1.zark"},
        {index_json(R"({"b": "m-2.zark", "a": "m-2.zark", "c": "m-1.zark"})"), k::corrupt,
         ": tensor 'a' is stored in m-1.zark, but the index puts it in m-2.zark"},
        {index_json(R"({"b": "m-2.zark", "a": "m-1.zark", "c": "m-1.zark", "g\n": "m-2.zark"})"),
         k::corrupt, ": tensor 'g\\x0a' is listed in the index, but m-2.zark does not hold it"},
        {index_json(weight_map, "", R"(["m-1.zark", "m-2.zark", "m-3.zark"])"), k::not_found,
         "/m-3.zark: listed by the shard index "},
        {index_json(weight_map, R"(, "shards": [])"), k::corrupt,
         ": not a valid zarkload shard index: key 'shards' appears twice at line 1 column 148 "
         "(byte 147)"},
    };
    for (const change &c : cases) {
        temp_dir dir;
        const std::string model = dir.file("m"), index = model + "/m.zark.index.json";
        write_model(model);
        write_text(index, c.index);
        std::string what;
        CHECK(kind_thrown([&] { zarkload::model::open(model); }, &what) == c.kind);
        // A not_found message starts with the missing container's path and names both the index
        // and the directory. The other messages start with the index path.
        const std::string expected = c.kind == k::not_found
                                         ? model + c.said + index + ", but not in " + model
                                         : index + c.said;
        // Prints the actual message on mismatch, since the check alone does not show it.
        if (what != expected) std::fprintf(stderr, "said %s\n", what.c_str());
        CHECK(what == expected);
    }
}

// Writes `value` under "zark.shard_set" into the container at `path`, as the
// converter does (here through an overlay).
void set_shard_set(const std::string &path, const std::string &value) {
    // Stores one string entry under zark.shard_set through a footer overlay on the existing file,
    // leaving its tensors untouched.
    zarkload::metadata_list entries;
    entries.emplace_back("zark.shard_set", zarkload::metadata_value::string(value));
    zarkload::append_footer_overlay_file(path, entries, 1);
}

// Fields set to null skip writing that shard set. An empty held means the model must open;
// otherwise it is the second container's set as the message shows it.
void the_shard_set_ties_containers_to_their_index() {
    struct layout {
        const char *index_set;  // null: none in the index
        const char *first, *second;  // each container's; null: none
        std::string held;       // the second container's, as the refusal shows it; "": opens
    };
    // Equal sets open. An index without a set opens even when its containers disagree. A mismatch,
    // or a container with no set while the index has one, is corrupt.
    const layout cases[] = {
        {"s1", "s1", "s1", ""},
        {nullptr, "s1", "s2", ""},  // an index from before shard sets opens as before
        {"s1", "s1", "s2", "s2"},
        {"s1", "s1", nullptr, "none"},
    };
    for (const layout &c : cases) {
        temp_dir dir;
        const std::string model = dir.file("m"), index = model + "/m.zark.index.json";
        write_model(model);
        // Only when the index names a set is write_model's index replaced by one that carries it.
        if (c.index_set) {
            write_text(index, index_json(weight_map, R"(, "shard_set": ")" +
                                                         std::string(c.index_set) + "\""));
        }
        if (c.first) set_shard_set(model + "/m-1.zark", c.first);
        if (c.second) set_shard_set(model + "/m-2.zark", c.second);
        if (c.held.empty()) {
            check_reads(zarkload::model::open(model));
            continue;
        }
        std::string what;
        CHECK(kind_thrown([&] { zarkload::model::open(model); }, &what) == k::corrupt);
        // Only m-2.zark is ever made to differ, so the message always names it. A missing set
        // appears as "none".
        CHECK(what == index + ": m-2.zark in " + model + " comes from another conversion than the "
                              "index (shard set " + c.held + ", the index's s1); convert the "
                              "model again");
    }
}

// ---- Containers name what they are given instead ---------------------------------------

void a_container_refuses_an_index_or_a_directory_by_name() {
    // Checks opening by path and by descriptor, then that the file's content, not its name,
    // decides what counts as a container.
    temp_dir dir;
    const std::string model = dir.file("m"), index = model + "/m.zark.index.json";
    write_model(model);
    std::string what;
    CHECK(kind_thrown([&] { zarkload::container::open(index); }, &what) == k::invalid_argument);
    CHECK(what == index + ": is a JSON file, not a ZARK container; a shard index is opened with "
                          "zarkload::model::open");
    CHECK(kind_thrown([&] { zarkload::container::open(model); }, &what) == k::invalid_argument);
    CHECK(what == model + ": is a directory, not a ZARK container; a model directory is opened "
                          "with zarkload::model::open");
    // Given a descriptor, the message uses the name the caller supplied, so the index is
    // recognised by its content, not its path.
    int fd = ::open(index.c_str(), O_RDONLY);
    CHECK(kind_thrown([&] { zarkload::container::open_fd(fd, "given.json"); }, &what) ==
          k::invalid_argument);
    CHECK(what == "given.json: is a JSON file, not a ZARK container; a shard index is opened with "
                  "zarkload::model::open");
    ::close(fd);
    // A directory descriptor is refused too, as invalid_argument.
    fd = ::open(model.c_str(), O_RDONLY | O_DIRECTORY);
    CHECK(kind_thrown([&] { zarkload::container::open_fd(fd, model); }, &what) ==
          k::invalid_argument);
    ::close(fd);

    // A container is a container whatever its name; other files are no
    // containers, whatever theirs.
    CHECK(::rename((model + "/m-1.zark").c_str(), (model + "/odd.json").c_str()) == 0);
    CHECK(zarkload::container::open(model + "/odd.json").tensor_count() == 2);
    // JSON that is an array is not taken for a shard index. It fails as a container with bad
    // magic, reported as corrupt.
    write_text(model + "/list.json", "[1, 2]");
    CHECK(kind_thrown([&] { zarkload::container::open(model + "/list.json"); }, &what) ==
          k::corrupt);
    CHECK(what == model + "/list.json: invalid ZARK magic");
}

// ---- Metadata values ----------------------------------------------------------------------

using zarkload::metadata_type;
using zarkload::metadata_value;

// The element type is a raw uint32_t code, so a test can name a code with no metadata_type, such
// as 99.
metadata_value array_of(uint32_t element, std::vector<metadata_value> items) {
    return metadata_value::array(element, std::move(items));
}

// Entries of every type the format stores, at the edges of their ranges.
zarkload::metadata_list every_type() {
    using v = metadata_value;
    // Integers sit at the ends of their ranges, so a narrowing or sign error on read-back would
    // change the value.
    zarkload::metadata_list m;
    m.emplace_back("u8", v::unsigned_int(255, zarkload::value_u8));
    m.emplace_back("i8", v::signed_int(-128, zarkload::value_i8));
    m.emplace_back("u16", v::unsigned_int(65535, zarkload::value_u16));
    m.emplace_back("i16", v::signed_int(-32768, zarkload::value_i16));
    m.emplace_back("u32", v::unsigned_int(4294967295u, zarkload::value_u32));
    // Written this way because 2147483648 does not fit in int, so -2147483648 would be a negated
    // long. The subtraction keeps the value an int.
    m.emplace_back("i32", v::signed_int(-2147483647 - 1, zarkload::value_i32));
    m.emplace_back("u64", v::unsigned_int(UINT64_MAX, zarkload::value_u64));
    m.emplace_back("i64", v::signed_int(INT64_MIN, zarkload::value_i64));
    // 0.1f is inexact, so read-back is compared with the float's own value widened to double.
    m.emplace_back("f32", v::floating(0.1f, zarkload::value_f32));
    // -2.5e300 lies outside float's range, so reading it back intact shows f64 values are not
    // narrowed to float.
    m.emplace_back("f64", v::floating(-2.5e300, zarkload::value_f64));
    m.emplace_back("true", v::boolean(true));
    m.emplace_back("false", v::boolean(false));
    // Non-ASCII UTF-8 bytes, which must come back byte for byte.
    m.emplace_back("text", v::string("caf\xc3\xa9"));
    m.emplace_back("i16s", array_of(zarkload::value_i16, {v::signed_int(-1, zarkload::value_i16),
                                                          v::signed_int(7, zarkload::value_i16)}));
    m.emplace_back("f32s", array_of(zarkload::value_f32, {v::floating(0.5f, zarkload::value_f32)}));
    m.emplace_back("bools", array_of(zarkload::value_bool, {v::boolean(true), v::boolean(false)}));
    m.emplace_back("strings", array_of(zarkload::value_string, {v::string("a"), v::string("")}));
    // Arrays of arrays: one of u8, an empty array of strings, and an array holding an i64 array,
    // three levels deep.
    m.emplace_back("nested",
                   array_of(zarkload::value_array,
                            {array_of(zarkload::value_u8, {v::unsigned_int(1, zarkload::value_u8),
                                                           v::unsigned_int(2, zarkload::value_u8)}),
                             array_of(zarkload::value_string, {}),
                             array_of(zarkload::value_array,
                                      {array_of(zarkload::value_i64,
                                                {v::signed_int(-5, zarkload::value_i64)})})}));
    m.emplace_back("empty", array_of(99, {}));  // an empty array may name any code
    return m;
}

void metadata_of_every_type_reads_back() {
    temp_dir dir;
    const std::string path = dir.file("m.zark");
    write_container(path, {"a"}, "typed");
    // The metadata is appended to the written container through an overlay, so it sits beside
    // general.name.
    zarkload::append_footer_overlay_file(path, every_type(), 1);
    // The single container is opened as a model, so each entry can be read both through the model
    // and through its container.
    const zarkload::model m = zarkload::model::open(path);
    const zarkload::container &c = m.containers().front();
    // Both the container and the model must find the key and agree on its type; the container's
    // item is returned.
    auto get = [&](const char *key) {
        std::optional<zarkload::metadata_item> from_container = c.metadata(key);
        CHECK(from_container && m.metadata(key));
        CHECK(m.metadata(key)->type() == from_container->type());
        return *from_container;
    };
    CHECK(!c.metadata("absent") && !m.metadata("absent"));

    const std::pair<const char *, metadata_type> types[] = {
        {"u8", metadata_type::u8},   {"i8", metadata_type::i8},   {"u16", metadata_type::u16},
        {"i16", metadata_type::i16}, {"u32", metadata_type::u32}, {"i32", metadata_type::i32},
        {"u64", metadata_type::u64}, {"i64", metadata_type::i64}, {"f32", metadata_type::f32},
        {"f64", metadata_type::f64}, {"true", metadata_type::boolean},
        {"text", metadata_type::string}, {"nested", metadata_type::array},
    };
    for (const auto &[key, type] : types) CHECK(get(key).type() == type);
    // A u8 reads as both int64 and uint64, and counts as an integer.
    CHECK(get("u8").as_int64() == 255 && get("u8").as_uint64() == 255 && get("u8").is_integer());
    // An integer also reads as a double.
    CHECK(get("i8").as_int64() == -128 && get("i8").as_double() == -128.0);
    CHECK(get("u16").as_uint64() == 65535 && get("i16").as_int64() == -32768);
    CHECK(get("u32").as_uint64() == 4294967295u && get("i32").as_int64() == INT32_MIN);
    CHECK(get("u64").as_uint64() == UINT64_MAX && get("i64").as_int64() == INT64_MIN);
    CHECK(get("f32").as_double() == static_cast<double>(0.1f) && get("f32").is_float());
    CHECK(get("f64").as_double() == -2.5e300);
    CHECK(get("true").as_bool() && !get("false").as_bool());
    CHECK(get("text").as_string() == "caf\xc3\xa9");

    const zarkload::metadata_item i16s = get("i16s");
    CHECK(i16s.element_type() == metadata_type::i16 && i16s.size() == 2);
    CHECK(i16s.at(0).as_int64() == -1 && i16s.at(1).type() == metadata_type::i16);
    CHECK(get("f32s").at(0).as_double() == 0.5 && get("f32s").element_type() == metadata_type::f32);
    CHECK(get("bools").at(0).as_bool() && !get("bools").at(1).as_bool());
    std::vector<std::string> strings;
    for (const zarkload::metadata_item &s : get("strings").items()) {
        strings.push_back(s.as_string());
    }
    CHECK(strings == std::vector<std::string>({"a", ""}));
    const zarkload::metadata_item nested = get("nested");
    CHECK(nested.element_type() == metadata_type::array && nested.size() == 3);
    CHECK(nested.at(0).element_type() == metadata_type::u8 && nested.at(0).at(1).as_uint64() == 2);
    CHECK(nested.at(1).size() == 0 && nested.at(1).element_type() == metadata_type::string);
    CHECK(nested.at(2).at(0).at(0).as_int64() == -5);
    // An empty array keeps the unknown element code 99, and its type name reads "unknown".
    CHECK(get("empty").size() == 0 && static_cast<uint32_t>(get("empty").element_type()) == 99);
    CHECK(std::strcmp(zarkload::metadata_type_name(get("empty").element_type()), "unknown") == 0);

    // The simple accessors read the same values.
    CHECK(c.metadata_integer("i8") == -128);
    CHECK(c.metadata_number("f32") == static_cast<double>(0.1f));
    // A u64 that does not fit int64 makes metadata_integer return an empty result instead of
    // throwing.
    CHECK(!c.metadata_integer("u64") && c.metadata_string("text") == std::string("caf\xc3\xa9"));

    // Asked for another type, an item says what it holds.
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { get("text").as_int64(); }, "metadata value is string, not an integer"},
        {[&] { get("true").as_double(); }, "metadata value is bool, not a number"},
        {[&] { get("u8").as_bool(); }, "metadata value is u8, not a bool"},
        {[&] { get("f64").as_string(); }, "metadata value is f64, not a string"},
        {[&] { get("text").size(); }, "metadata value is string, not an array"},
        {[&] { get("u64").as_int64(); },
         "metadata value 18446744073709551615 does not fit int64_t"},
        {[&] { get("i8").as_uint64(); },
         "metadata value -128 is negative, so it does not fit uint64_t"},
        {[&] { get("i16s").at(2); }, "metadata array position 2 is past its 2 elements"},
    };
    // Each mismatched read throws invalid_argument with a message naming what the item really
    // holds.
    for (const auto &[call, expected] : refusals) {
        std::string what;
        CHECK(kind_thrown(call, &what) == k::invalid_argument);
        CHECK(what == expected);
    }
}

// 300000 levels of single-item arrays are built with a loop.
void deeply_nested_metadata_is_copied_without_recursion() {
    // Far deeper than a stack frame per level would allow.
    constexpr size_t depth = 300'000;
    // The innermost array is [7] of u8, which the walk below must reach.
    metadata_value value = array_of(zarkload::value_u8, {metadata_value::unsigned_int(7, 0)});
    for (size_t i = 0; i < depth; ++i) {
        std::vector<metadata_value> items;
        // The current value is moved into the new outer array's items before value is overwritten,
        // so each level wraps the previous one.
        items.push_back(std::move(value));
        value = array_of(zarkload::value_array, std::move(items));
    }
    // build turns the whole chain into a metadata_item; the next line copies it.
    const zarkload::metadata_item item = zarkload::metadata_item_builder::build(value);
    zarkload::metadata_item copy = item;
    // Each step replaces copy with its only child; after depth steps it holds the innermost u8
    // array.
    for (size_t i = 0; i < depth; ++i) copy = copy.at(0);
    // value, item and copy are all destroyed when the function returns, so destroying this depth
    // has to work as well.
    CHECK(copy.element_type() == metadata_type::u8 && copy.at(0).as_uint64() == 7);
}

}  // namespace

int main() {
    // Each entry pairs the name shown for a test with its function; run_tests from check.h is
    // given the whole table.
    const std::pair<const char *, void (*)()> tests[] = {
        {"a_model_opens_from_its_index_its_directory_or_one_container",
         a_model_opens_from_its_index_its_directory_or_one_container},
        {"a_directory_holds_one_model", a_directory_holds_one_model},
        {"a_container_linked_out_of_the_model_directory_is_refused",
         a_container_linked_out_of_the_model_directory_is_refused},
        {"links_within_the_tree_are_followed", links_within_the_tree_are_followed},
        {"a_hugging_face_cache_snapshot_reads_through_its_blob_links",
         a_hugging_face_cache_snapshot_reads_through_its_blob_links},
        {"only_regular_files_are_opened", only_regular_files_are_opened},
        {"an_index_and_its_containers_must_agree", an_index_and_its_containers_must_agree},
        {"the_shard_set_ties_containers_to_their_index",
         the_shard_set_ties_containers_to_their_index},
        {"a_container_refuses_an_index_or_a_directory_by_name",
         a_container_refuses_an_index_or_a_directory_by_name},
        {"metadata_of_every_type_reads_back", metadata_of_every_type_reads_back},
        {"deeply_nested_metadata_is_copied_without_recursion",
         deeply_nested_metadata_is_copied_without_recursion},
    };
    return native_test::run_tests(tests);
}
