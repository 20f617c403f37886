// The text of OpenSSL failures, for messages that follow a fixed prefix.
#pragma once

#include <string>

namespace zarkload {

// Text of the oldest error in the calling thread's OpenSSL error queue, which
// it removes; "unknown OpenSSL error" when the queue is empty.
std::string openssl_error_text();

}  // namespace zarkload
