// SHA-256 through OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include <string>

#include "base/checksum.h"
#include "base/error.h"
#include "base/openssl_error.h"
#include "base/sha256_stream.h"

namespace zarkload {
namespace {

// The words sha256_bytes uses. Init and update failures share one prefix, and the null
// length_mismatch reports a digest of the wrong length as a finalization failure.
const sha256_failure_words one_shot_words{
    "OpenSSL SHA256 digest failed: ", "OpenSSL SHA256 digest failed: ",
    "OpenSSL SHA256 digest finalization failed: ", nullptr};

[[noreturn]] void fail(const char *words) {
    throw error(error_kind::io, std::string(words) + openssl_error_text());
}

}  // namespace

sha256_stream::sha256_stream(const sha256_failure_words &words)
    : ctx_(EVP_MD_CTX_new()), words_(words) {
    // The allocation failure has fixed words of its own, separate from the caller's words.
    if (!ctx_) fail("OpenSSL EVP_MD_CTX_new failed: ");
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fail(words_.init);
}

void sha256_stream::update(const void *data, size_t length) {
    if (EVP_DigestUpdate(ctx_.get(), data, length) != 1) fail(words_.update);
}

sha256_digest sha256_stream::finish() {
    sha256_digest out{};
    unsigned int out_length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &out_length) != 1) fail(words_.final);
    // EVP_DigestFinal_ex reports how many bytes it wrote. Any count other than 32 is refused
    // rather than returned with unfilled trailing bytes.
    if (out_length != out.size()) {
        if (words_.length_mismatch != nullptr) {
            throw error(error_kind::io, words_.length_mismatch);
        }
        fail(words_.final);
    }
    return out;
}

// Hands out the same words so that a digest fed in pieces fails with sha256_bytes's messages.
const sha256_failure_words &sha256_bytes_words() { return one_shot_words; }

sha256_digest sha256_bytes(const void *data, size_t length) {
    sha256_stream stream(one_shot_words);
    stream.update(data, length);
    return stream.finish();
}

}  // namespace zarkload
