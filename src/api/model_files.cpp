// Regular files opened without waiting, and model directories opened by name
// without leaving their tree (through /proc/self/fd, which says where an open
// file really is once every link is resolved).
#include "api/model_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error.h"

namespace zarkload {
namespace {

// The repository folders of a Hugging Face cache: <repo>/snapshots/<revision>
// holds links into <repo>/blobs.
constexpr const char *hf_cache_repositories[] = {"models--", "datasets--", "spaces--"};

// Returns the system's text for the error number.
std::string system_reason(int os_error) { return std::strerror(os_error); }

// Messages take the form "path: what: reason".
[[noreturn]] void throw_failed(const std::string &path, const std::string &what, int os_error) {
    throw_os_error(path + ": " + what + ": " + system_reason(os_error), os_error);
}

// directory_note is appended only to the directory message.
void require_regular(mode_t mode, const std::string &path, const std::string &directory_note) {
    if (S_ISDIR(mode)) {
        throw error(error_kind::invalid_argument, path + ": is a directory" + directory_note);
    }
    if (!S_ISREG(mode)) throw error(error_kind::invalid_argument, path + ": not a regular file");
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The absolute path, links resolved, of the file open at `fd`.
std::string where(int fd, const std::string &path) {
    // readlink writes no terminator and truncates silently. A result that fills the whole buffer
    // may therefore be cut off, and is treated as ENAMETOOLONG.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) == target.size()) {
        const int os_error = n < 0 ? errno : ENAMETOOLONG;
        throw error(error_kind::io,
                    path + ": cannot tell where the file is: /proc/self/fd is not available (" +
                        system_reason(os_error) + ")",
                    os_error);
    }
    target.resize(static_cast<size_t>(n));
    return target;
}

// os.path.split: the part before the last '/' (its own trailing slashes
// dropped unless it is all slashes) and the part after it.
std::pair<std::string, std::string> split(const std::string &path) {
    // Examples: "a/b//c" gives ("a/b", "c"); "/x" gives ("/", "x"); "x" gives ("", "x"); "a/"
    // gives ("a", "").
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    std::string head = path.substr(0, slash + 1);
    const size_t last = head.find_last_not_of('/');
    if (last != std::string::npos) head.resize(last + 1);
    return {head, path.substr(slash + 1)};
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool has_suffix(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// A bare file name yields "", which model_directory opens as ".".
std::string directory_of(const std::string &path) { return split(path).first; }

unique_fd open_regular_file(const std::string &path, const char *what,
                            const std::string &directory_note) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer. It is cleared again once the file
    // is known to be regular.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int os_error = errno;
        struct stat st;
        // A socket, or a device without a driver: say which.
        if (os_error == ENXIO && ::stat(path.c_str(), &st) == 0) {
            // This throws for a directory or another non-regular file. A regular file falls
            // through to the generic open failure.
            require_regular(st.st_mode, path, directory_note);
        }
        throw_failed(path, std::string("failed to open ") + what, os_error);
    }
    struct stat st;
    // fstat checks the file actually opened, not whatever the path names now.
    if (::fstat(fd.get(), &st) != 0) {
        throw_failed(path, std::string("failed to stat ") + what, errno);
    }
    require_regular(st.st_mode, path, directory_note);
    // Clears O_NONBLOCK so later reads behave normally.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw_failed(path, std::string("failed to open ") + what, errno);
    }
    return fd;
}

model_directory::model_directory(std::string path) : path_(std::move(path)) {
    const char *opened = path_.empty() ? "." : path_.c_str();
    fd_.reset(::open(opened, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid() && errno == EACCES) {  // its files may still be opened by name
        // An O_PATH descriptor still serves openat and fstatat by name, but names() refuses to
        // list through it.
        fd_.reset(::open(opened, O_PATH | O_DIRECTORY | O_CLOEXEC));
        listable_ = false;
    }
    if (!fd_.valid()) throw_failed(path_, "failed to open the model directory", errno);
    const std::string root = where(fd_.get(), path_);
    trees_.push_back(root);
    // For /c/models--x/snapshots/rev, the splits give revision "rev", folder "snapshots" and
    // repository /c/models--x. /c/models--x/blobs then becomes a second allowed tree for the
    // snapshot's links.
    const auto [snapshots, revision] = split(root);
    const auto [repository, folder] = split(snapshots);
    const std::string repository_name = split(repository).second;
    if (folder == "snapshots" && !revision.empty() &&
        std::any_of(std::begin(hf_cache_repositories), std::end(hf_cache_repositories),
                    [&](const char *prefix) { return starts_with(repository_name, prefix); })) {
        trees_.push_back(repository + "/blobs");
    }
}

std::string model_directory::path_of(const std::string &name) const {
    if (path_.empty()) return name;
    // Examples: "" with "a" gives "a"; "d/" gives "d/a"; "d" gives "d/a".
    return path_.back() == '/' ? path_ + name : path_ + "/" + name;
}

std::vector<std::string> model_directory::names() const {
    if (!listable_) throw_failed(path_, "failed to list the model directory", EACCES);
    // A second descriptor is needed because fdopendir takes ownership and closedir closes it,
    // while fd_ must stay open.
    const int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) throw_failed(path_, "failed to list the model directory", errno);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listing), ::closedir);
    if (!dir) {
        const int os_error = errno;
        ::close(listing);
        throw_failed(path_, "failed to list the model directory", os_error);
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
    errno = 0;
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    if (errno != 0) throw_failed(path_, "failed to list the model directory", errno);
    // Sorting makes the order independent of the filesystem.
    std::sort(out.begin(), out.end());
    return out;
}

bool model_directory::holds_regular_file(const std::string &name) const {
    struct stat st;
    // Flags 0 follow links, so a link to a regular file counts. Unlike open(), this does no
    // containment check.
    return ::fstatat(fd_.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

unique_fd model_directory::open(const std::string &name) const {
    const std::string path = path_of(name);
    // A path descriptor neither reads nor blocks, whatever it names: the
    // file is checked through it, then reopened for reading.
    unique_fd handle(::openat(fd_.get(), name.c_str(), O_PATH | O_CLOEXEC));
    if (!handle.valid()) throw_failed(path, "failed to open", errno);
    const std::string target = where(handle.get(), path);
    // Each tree is taken by value so its trailing slashes can be stripped. Appending "/" keeps
    // /m/dir2 from matching /m/dir, and the tree itself never counts as inside.
    const bool inside = std::any_of(trees_.begin(), trees_.end(), [&](std::string tree) {
        while (!tree.empty() && tree.back() == '/') tree.pop_back();
        return starts_with(target, tree + "/");
    });
    if (!inside) {
        throw error(error_kind::io,
                    path + ": a link to " + target + ", outside the model directory " + trees_[0],
                    EACCES);
    }
    struct stat st;
    if (::fstat(handle.get(), &st) != 0) throw_failed(path, "failed to stat", errno);
    require_regular(st.st_mode, path, "");
    // Reopening through /proc/self/fd opens the very file just checked, rather than resolving the
    // name again.
    unique_fd fd(::open(proc_fd_path(handle.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw_failed(path, "failed to open", errno);
    return fd;
}

}  // namespace zarkload
