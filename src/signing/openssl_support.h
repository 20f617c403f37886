// Owning handles for the OpenSSL objects the signing code creates, and the
// helpers it shares for OpenSSL's per-thread error queue.
//
// Every object is held by a std::unique_ptr whose deleter is the library's own
// free function, so each one is released on every path, exceptions included.
// Only functions present in OpenSSL 1.1.1 are used.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/error.h"
#include "base/openssl_error.h"

namespace zarkload {

// Binds an OpenSSL free function as a stateless unique_ptr deleter.
template <typename T, void (*free_fn)(T*)>
struct openssl_deleter {
    void operator()(T* p) const noexcept { free_fn(p); }
};

// BIO_free returns int, so it gets a deleter of its own.
struct bio_deleter {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};

// A stack of certificates owns the certificates it holds.
struct x509_stack_deleter {
    void operator()(STACK_OF(X509)* p) const noexcept { sk_X509_pop_free(p, X509_free); }
};

using bio_ptr = std::unique_ptr<BIO, bio_deleter>;
using x509_ptr = std::unique_ptr<X509, openssl_deleter<X509, X509_free>>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_deleter>;
using x509_store_ptr = std::unique_ptr<X509_STORE, openssl_deleter<X509_STORE, X509_STORE_free>>;
using x509_store_ctx_ptr =
    std::unique_ptr<X509_STORE_CTX, openssl_deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY, EVP_PKEY_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, openssl_deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Empties the calling thread's OpenSSL error queue when built and again when
// destroyed, so that a call neither reports errors left by earlier code nor
// leaves its own behind for later code.
class error_queue_scope {
public:
    error_queue_scope() noexcept { ERR_clear_error(); }
    ~error_queue_scope() { ERR_clear_error(); }
    error_queue_scope(const error_queue_scope&) = delete;
    error_queue_scope& operator=(const error_queue_scope&) = delete;
};

// `prefix` followed by the text of the oldest queued OpenSSL error.
inline std::string openssl_failure(const std::string& prefix) {
    return prefix + openssl_error_text();
}

// Input OpenSSL cannot take (a PEM that does not parse) is the caller's
// invalid_argument; OpenSSL failing at its own work is io.
[[noreturn]] inline void throw_openssl_failure(error_kind kind, const std::string& prefix) {
    throw error(kind, openssl_failure(prefix));
}

}  // namespace zarkload
