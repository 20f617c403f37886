/*
 * Names each error_kind as text, and turns an errno into a thrown error: ENOENT and ENOTDIR become
 * not_found, any other value io, and the errno is passed along to the error.
 */
#include "base/error.h"

#include <cerrno>

namespace zarkload {

const char *error_kind_name(error_kind kind) {
    switch (kind) {
    case error_kind::corrupt: return "corrupt";
    case error_kind::io: return "io";
    case error_kind::invalid_argument: return "invalid_argument";
    case error_kind::unsupported: return "unsupported";
    case error_kind::not_found: return "not_found";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}

void throw_os_error(const std::string &message, int os_error) {
    bool missing = os_error == ENOENT || os_error == ENOTDIR;
    throw error(missing ? error_kind::not_found : error_kind::io, message, os_error);
}

}  // namespace zarkload
