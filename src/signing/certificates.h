// Reading X.509 certificates from PEM text and printing their names and
// times in OpenSSL's own text forms.
//
// Failures throw zarkload::error whose message is a fixed prefix followed
// by the text of the oldest OpenSSL error: invalid_argument for PEM text that
// does not parse, io for OpenSSL failing at its own work.
#pragma once

#include <string>
#include <string_view>

#include "signing/openssl_support.h"

namespace zarkload {

// A read-only memory BIO over `bytes`. REQUIRES: `bytes` outlives the BIO.
bio_ptr memory_bio(std::string_view bytes);

// The first certificate of `pem`; anything after it is ignored. `label` names
// the certificate in the error raised when none can be read.
x509_ptr read_pem_certificate(const std::string& pem, const std::string& label);

// Every certificate of `pem`, in order; an empty text gives an empty stack.
// A non-empty text holding no certificate raises. Leaves the error queue empty.
x509_stack_ptr read_pem_certificates(const std::string& pem, const std::string& label);

// RFC 2253 text of `name`; an empty string when `name` is null.
std::string x509_name_text(const X509_NAME* name);

// `time` as ASN1_TIME_print writes it, e.g. "Jan  2 03:04:05 2025 GMT".
std::string asn1_time_text(const ASN1_TIME* time);

}  // namespace zarkload
