// Opening payload sources and output files.
#include "writer/source_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "format/binary.h"

namespace zarkload {
namespace {

[[noreturn]] void refuse_source_as_output(const std::string &path) {
    throw std::runtime_error(path + ": output file is also a tensor source");
}

}  // namespace

// A repeated name returns the cached descriptor without reopening, so each distinct name costs one
// open for the cache's lifetime.
int source_files::get(const std::string &name) {
    auto found = open_.find(name);
    if (found != open_.end()) return found->second.get();
    unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error(name + ": failed to open tensor source file");
    struct stat st;
    // If fstat fails, the descriptor is still cached but its identity is not recorded, so holds
    // never matches it.
    if (::fstat(fd.get(), &st) == 0) identities_.emplace_back(st.st_dev, st.st_ino);
    // The raw value is read before the unique_fd is moved into the map.
    int raw = fd.get();
    open_.emplace(name, std::move(fd));
    return raw;
}

bool source_files::holds(dev_t device, ino_t inode) const {
    // A linear scan over every recorded pair; pairs recorded twice by get and note still match
    // once.
    return std::find(identities_.begin(), identities_.end(), std::make_pair(device, inode)) !=
           identities_.end();
}

unique_fd create_output_file(const std::string &path, const char *failure_text,
                             const source_files &sources) {
    struct stat st;
    // If stat fails, for example because the output does not exist yet, this early check is
    // skipped.
    if (::stat(path.c_str(), &st) == 0 && sources.holds(st.st_dev, st.st_ino)) {
        refuse_source_as_output(path);
    }
    // Truncated only once the descriptor is known not to be a source: the
    // path may have been replaced since it was looked at.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) throw std::runtime_error(path + failure_text);
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(path + failure_text);
    // A second check on the opened descriptor catches a path that was swapped for a source after
    // the stat.
    if (sources.holds(st.st_dev, st.st_ino)) refuse_source_as_output(path);
    // Only a non-empty regular file is truncated; a pipe or device is written as it is.
    if (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
        throw std::runtime_error(path + failure_text);
    }
    return fd;
}

void close_output_file(unique_fd &fd, const std::string &path, const char *file_kind) {
    // EINTR from close is not treated as a failed write.
    if (fd.close() != 0 && errno != EINTR) throw_write_failure(path, file_kind, errno);
}

}  // namespace zarkload
