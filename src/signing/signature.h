// Verification of a detached signature against an X.509 signer.
//
// Three questions are answered independently and always all reported: does
// the leaf chain up to one of the caller's roots, is the leaf fit for code
// signing, and does the signature verify over the data with the leaf's key.
// Problems with the certificates or the signature are reported in the result;
// only malformed PEM input and failures of OpenSSL itself throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarkload {

// What verify_x509_signature found. Python sees it as a dict whose keys are
// the member names in declaration order; "certificate_policy_error" is present
// only when the policy check failed.
struct signature_report {
    bool trusted = false;
    bool chain_trusted = false;
    bool certificate_policy_valid = false;
    bool signature_valid = false;
    std::string risk;  // "trusted" or the most relevant reason it is not
    std::string subject;
    std::string issuer;
    std::string not_before;
    std::string not_after;
    std::string chain_error;
    std::string signature_error;
    std::optional<std::string> certificate_policy_error;
};

// Verifies `signature` over `data` with the first certificate of `leaf_pem`,
// chained through `intermediate_pem` to a store holding only the certificates
// of `root_pem`. `algorithm` is "sha256-rsa-pss", "sha256-rsa-pkcs1",
// "sha256-rsa" or "sha256-ecdsa"; any other name is reported as unsupported.
// Leaves the calling thread's OpenSSL error queue empty.
signature_report verify_x509_signature(const std::string& leaf_pem,
                                       const std::string& intermediate_pem,
                                       const std::string& root_pem, std::string_view data,
                                       std::string_view signature, const std::string& algorithm);

}  // namespace zarkload
