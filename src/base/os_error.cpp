#include "base/os_error.h"

#include <cstring>

namespace zarkload {

std::string os_error_text(int error_number) {
    char text[256];
    // GNU strerror_r returns either `text` or a static string of its own.
    return strerror_r(error_number, text, sizeof(text));
}

}  // namespace zarkload
