// SHA-256 fed in pieces through one OpenSSL digest context.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

#include "base/checksum.h"

namespace zarkload {

// The words each kind of failure starts with; OpenSSL's error text follows.
// Callers keep their own messages, so the same context serves all of them.
struct sha256_failure_words {
    const char *init;
    const char *update;
    const char *final;
    // Thrown as it stands when the digest comes out other than 32 bytes long;
    // nullptr reports that as a failed finalization.
    const char *length_mismatch;
};

// An initialised EVP_MD_CTX for SHA-256, freed when destroyed. Construction
// throws "OpenSSL EVP_MD_CTX_new failed: " + the OpenSSL error text, or the
// init words when EVP_DigestInit_ex fails.
class sha256_stream {
public:
    explicit sha256_stream(const sha256_failure_words &words);
    void update(const void *data, size_t length);
    sha256_digest finish();

private:
    struct free_context {
        void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, free_context> ctx_;
    sha256_failure_words words_;
};

// The words of sha256_bytes, for callers that digest the same bytes in pieces.
const sha256_failure_words &sha256_bytes_words();

}  // namespace zarkload
