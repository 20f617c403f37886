// zarkload's failures, with a kind a caller can branch on. Every function of
// the C++ API (and of the core under it) reports failure by throwing
// zarkload::error.
//
// `error` derives from std::runtime_error and keeps the message whole, so a
// caller that knows only the message (or only std::exception) sees exactly
// what it saw before kinds existed. Python gets a ZarkError subclass per kind
// through zarkload._native; zarkload.cpp raises RuntimeError for all of them.
#pragma once

#include <stdexcept>
#include <string>

namespace zarkload {

enum class error_kind {
    corrupt,           // a file's bytes contradict its format: truncated, damaged, inconsistent
    io,                // the operating system (or a device, the GPU runtime, ZSTD or
                       // OpenSSL) refused a read, write, open, sync, copy or allocation
    invalid_argument,  // the caller asked for something the format or the call cannot do
    unsupported,       // well-formed, but a codec, type or feature this build does not handle
    not_found,         // a named file or item does not exist
};

// The kind's name as Python code sees it ("corrupt", "io", ...).
const char *error_kind_name(error_kind kind);

class error : public std::runtime_error {
public:
    error(error_kind kind, const std::string &message, int os_error = 0)
        : std::runtime_error(message), kind_(kind), os_error_(os_error) {}

    error_kind kind() const noexcept { return kind_; }
    // The errno behind an io or not_found error; 0 when none is known.
    int os_error() const noexcept { return os_error_; }

private:
    error_kind kind_;
    int os_error_;
};

[[noreturn]] inline void throw_error(error_kind kind, const std::string &message) {
    throw error(kind, message);
}

// An error for a failed system call that set `os_error`: not_found for a
// missing file or directory, io otherwise. The message is kept as given.
[[noreturn]] void throw_os_error(const std::string &message, int os_error);

}  // namespace zarkload
