// SHA-256 through OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "payload/digest.h"
#include "payload/sha256_context.h"

namespace zarkload {

sha256_context::sha256_context() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::runtime_error("OpenSSL EVP_MD_CTX_new failed: " + openssl_error_text());
}

sha256_digest sha256_bytes(const void *data, size_t length) {
    sha256_context context;
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data, length) != 1) {
        throw std::runtime_error("OpenSSL SHA256 digest failed: " + openssl_error_text());
    }
    sha256_digest out{};
    unsigned int out_length = 0;
    if (EVP_DigestFinal_ex(context.get(), out.data(), &out_length) != 1 ||
        out_length != out.size()) {
        throw std::runtime_error("OpenSSL SHA256 digest finalization failed: " +
                                 openssl_error_text());
    }
    return out;
}

}  // namespace zarkload
