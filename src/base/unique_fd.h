// Ownership of a file descriptor opened by a call: closed exactly once, on
// every path out of the scope that owns it.
#pragma once

#include <unistd.h>

#include <utility>

namespace zarkload {

// Owns one descriptor (or none, -1) and closes it when destroyed.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and returns close's result, for writers that must learn
    // whether the last bytes reached the file; afterwards nothing is owned.
    int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
    // Gives the descriptor up to the caller, who closes it from then on.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace zarkload
