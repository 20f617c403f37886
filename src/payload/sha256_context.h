// Ownership of one OpenSSL digest context.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace zarkload {

// An EVP_MD_CTX freed when destroyed. Construction throws
// "OpenSSL EVP_MD_CTX_new failed: " + the OpenSSL error text.
class sha256_context {
public:
    sha256_context();
    EVP_MD_CTX *get() const { return ctx_.get(); }

private:
    struct free_context {
        void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, free_context> ctx_;
};

}  // namespace zarkload
