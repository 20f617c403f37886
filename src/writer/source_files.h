// Files that tensor payloads are copied or encoded from, opened read-only
// once per distinct name for the length of one call, and the output file
// they are written to.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/unique_fd.h"

namespace zarkload {

// Descriptors keyed by the exact source name: names that differ as strings
// get separate descriptors even if they reach the same file. Every descriptor
// closes when the cache goes.
class source_files {
public:
    // The descriptor of `name`, opened on first use. A failed open throws
    // name + ": failed to open tensor source file".
    int get(const std::string &name);

    // Whether the file with this device and inode number is open as a source.
    bool holds(dev_t device, ino_t inode) const;

    // Counts a file the caller holds open as a source too.
    void note(dev_t device, ino_t inode) { identities_.emplace_back(device, inode); }

private:
    std::unordered_map<std::string, unique_fd> open_;
    std::vector<std::pair<dev_t, ino_t>> identities_;
};

// Creates or truncates `path` for writing, mode 0644 before the umask. A
// failed open throws path + failure_text. An output that is one of the open
// `sources` (same device and inode, however the path is spelt) is refused
// with path + ": output file is also a tensor source" before it is opened
// for writing, and checked again on the opened descriptor before anything in
// it changes.
unique_fd create_output_file(const std::string &path, const char *failure_text,
                             const source_files &sources);

// Closes the finished output; a failed close (buffered bytes that never
// reached the file) throws as a failed write of `file_kind` (format/binary.h).
void close_output_file(unique_fd &fd, const std::string &path, const char *file_kind);

}  // namespace zarkload
