// Digests over payload bytes (CRC-32 as zlib computes it, SHA-256 through
// OpenSSL's EVP interface) and the text of OpenSSL failures.
#pragma once

#include <string>

namespace zarkload {

// Text of the oldest error in the calling thread's OpenSSL error queue, which
// it removes; "unknown OpenSSL error" when the queue is empty.
std::string openssl_error_text();

}  // namespace zarkload
