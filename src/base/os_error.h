// The operating system's words for an errno value.
#pragma once

#include <string>

namespace zarkload {

// strerror's text for `error_number`, safe to call from any thread.
std::string os_error_text(int error_number);

}  // namespace zarkload
