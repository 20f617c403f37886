// What the library's own code may do with a container beyond the public API.
#pragma once

#include <zarkload/container.h>

#include <string>

namespace zarkload {

struct container_access {
    // container::open_fd over `fd`, which the container then owns: it is
    // closed with the container, or at once when the parse fails.
    static container adopt_fd(int fd, const std::string &name) {
        return container::adopt_fd(fd, name);
    }
};

}  // namespace zarkload
