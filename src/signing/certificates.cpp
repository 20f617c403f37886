#include "signing/certificates.h"

#include <climits>

#include <openssl/asn1.h>
#include <openssl/pem.h>


namespace zarkload {

namespace {

x509_ptr read_next_certificate(BIO* bio) {
    return x509_ptr(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
}

// The text a print function wrote into a memory BIO.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) return {};
    return std::string(data, static_cast<size_t>(length));
}

bio_ptr new_output_bio() {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw_openssl_failure(error_kind::io, "OpenSSL BIO_new failed: ");
    return bio;
}

}  // namespace

bio_ptr memory_bio(std::string_view bytes) {
    // The length is an int; a longer text would be read short (or, once
    // negative, up to its first NUL), so it is refused instead.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        throw error(error_kind::invalid_argument,
                    "OpenSSL BIO_new_mem_buf failed: input longer than 2147483647 bytes");
    }
    bio_ptr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw_openssl_failure(error_kind::io, "OpenSSL BIO_new_mem_buf failed: ");
    return bio;
}

x509_ptr read_pem_certificate(const std::string& pem, const std::string& label) {
    bio_ptr bio = memory_bio(pem);
    x509_ptr cert = read_next_certificate(bio.get());
    if (!cert) {
        throw_openssl_failure(error_kind::invalid_argument,
                              "failed to parse " + label + " certificate PEM: ");
    }
    return cert;
}

x509_stack_ptr read_pem_certificates(const std::string& pem, const std::string& label) {
    x509_stack_ptr stack(sk_X509_new_null());
    if (!stack) throw error(error_kind::io, "failed to allocate " + label + " certificate stack");
    if (pem.empty()) return stack;

    bio_ptr bio = memory_bio(pem);
    while (x509_ptr cert = read_next_certificate(bio.get())) {
        if (sk_X509_push(stack.get(), cert.get()) == 0) {
            throw error(error_kind::io, "failed to append " + label + " certificate");
        }
        cert.release();  // the stack owns it now
    }
    if (sk_X509_num(stack.get()) == 0) {
        throw_openssl_failure(error_kind::invalid_argument,
                              "failed to parse " + label + " certificate PEM: ");
    }
    // The read that ended the loop queued an end-of-input error.
    ERR_clear_error();
    return stack;
}

std::string x509_name_text(const X509_NAME* name) {
    if (name == nullptr) return {};
    bio_ptr bio = new_output_bio();
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        throw_openssl_failure(error_kind::io, "OpenSSL X509_NAME_print_ex failed: ");
    }
    return bio_text(bio.get());
}

std::string asn1_time_text(const ASN1_TIME* time) {
    bio_ptr bio = new_output_bio();
    if (ASN1_TIME_print(bio.get(), time) != 1) {
        throw_openssl_failure(error_kind::io, "OpenSSL ASN1_TIME_print failed: ");
    }
    return bio_text(bio.get());
}

}  // namespace zarkload
