// Opening payload sources and output files.
#include "writer/source_files.h"

#include <fcntl.h>

#include <stdexcept>

namespace zarkload {

int source_files::get(const std::string &name) {
    auto found = open_.find(name);
    if (found != open_.end()) return found->second.get();
    unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error(name + ": failed to open tensor source file");
    int raw = fd.get();
    open_.emplace(name, std::move(fd));
    return raw;
}

unique_fd create_output_file(const std::string &path, const char *failure_text) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throw std::runtime_error(path + failure_text);
    return fd;
}

}  // namespace zarkload
