// Files that tensor payloads are copied or encoded from, opened read-only
// once per distinct name for the length of one call.
#pragma once

#include <string>
#include <unordered_map>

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

private:
    std::unordered_map<std::string, unique_fd> open_;
};

// Creates or truncates `path` for writing, mode 0644 before the umask. A
// failed open throws path + failure_text.
unique_fd create_output_file(const std::string &path, const char *failure_text);

}  // namespace zarkload
