/*
 * Pops the calling thread's oldest OpenSSL error and formats it into a 256-byte buffer, which
 * ERR_error_string_n truncates to fit.
 */
#include <openssl/err.h>

#include "base/openssl_error.h"

namespace zarkload {

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

}  // namespace zarkload
