#include "signing/signature.h"

#include <cstdint>

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "signing/certificates.h"
#include "signing/openssl_support.h"

namespace zarkload {

namespace {

// The one-word reasons a signature is not trusted, and the verdict when it is.
const char* const risk_trusted = "trusted";
const char* const risk_untrusted_issuer = "untrusted_issuer";
const char* const risk_expired = "expired";
const char* const risk_not_yet_valid = "not_yet_valid";
const char* const risk_policy_invalid = "certificate_policy_invalid";
const char* const risk_signature_invalid = "signature_invalid";

// Signature algorithm names; the digest is always SHA-256.
const char* const algorithm_rsa_pss = "sha256-rsa-pss";
const char* const algorithm_rsa_pkcs1 = "sha256-rsa-pkcs1";
const char* const algorithm_rsa = "sha256-rsa";  // same as sha256-rsa-pkcs1
const char* const algorithm_ecdsa = "sha256-ecdsa";

const char* const no_roots_message = "no trusted root certificates supplied";
const char* const chain_failed_message = "certificate chain validation failed";
const char* const key_usage_message = "leaf certificate must include keyUsage=digitalSignature";
const char* const extended_key_usage_message =
    "leaf certificate must include extendedKeyUsage=codeSigning";
const char* const no_public_key_message = "leaf certificate has no public key";
const char* const rsa_key_needed_message = "signature algorithm requires an RSA public key";
const char* const ec_key_needed_message = "signature algorithm requires an EC public key";
const char* const unsupported_algorithm_prefix = "unsupported signature algorithm: ";
const char* const mismatch_message = "signature mismatch";

// ---- result -------------------------------------------------------------

signature_report initial_report(const X509* leaf) {
    signature_report report;
    report.risk = risk_untrusted_issuer;
    report.subject = x509_name_text(X509_get_subject_name(leaf));
    report.issuer = x509_name_text(X509_get_issuer_name(leaf));
    report.not_before = asn1_time_text(X509_get0_notBefore(leaf));
    report.not_after = asn1_time_text(X509_get0_notAfter(leaf));
    return report;
}

// ---- chain --------------------------------------------------------------

// Older OpenSSL releases refuse a certificate already in the store; newer
// ones accept it silently. Either way a repeated root is harmless.
bool last_error_is_duplicate_certificate() {
    return ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
}

// A store trusting exactly `roots`: no default locations, flags, purpose,
// depth or time, so verification runs with the library's defaults now.
x509_store_ptr trust_store(STACK_OF(X509)* roots) {
    x509_store_ptr store(X509_STORE_new());
    if (!store) throw_openssl_failure(error_kind::io, "OpenSSL X509_STORE_new failed: ");
    for (int i = 0; i < sk_X509_num(roots); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(roots, i)) == 1) continue;
        if (!last_error_is_duplicate_certificate()) {
            throw_openssl_failure(error_kind::invalid_argument,
                                  "failed to add trusted root certificate: ");
        }
        ERR_clear_error();
    }
    return store;
}

const char* risk_of_chain_error(int error) {
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID: return risk_not_yet_valid;
        case X509_V_ERR_CERT_HAS_EXPIRED: return risk_expired;
        default: return risk_untrusted_issuer;
    }
}

std::string chain_error_text(int error) {
    // A failure without a code would otherwise read "ok".
    if (error == X509_V_OK) return chain_failed_message;
    const char* text = X509_verify_cert_error_string(error);
    if (text == nullptr || *text == '\0') return chain_failed_message;
    return text;
}

void check_chain(X509* leaf, STACK_OF(X509)* intermediates, STACK_OF(X509)* roots,
                 signature_report& report) {
    x509_store_ptr store = trust_store(roots);
    x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!ctx) throw_openssl_failure(error_kind::io, "OpenSSL X509_STORE_CTX_new failed: ");
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates) != 1) {
        throw_openssl_failure(error_kind::io, "OpenSSL X509_STORE_CTX_init failed: ");
    }
    if (X509_verify_cert(ctx.get()) == 1) {
        report.chain_trusted = true;
        return;
    }
    int error = X509_STORE_CTX_get_error(ctx.get());
    report.risk = risk_of_chain_error(error);
    report.chain_error = chain_error_text(error);
}

// ---- code-signing policy ------------------------------------------------

// X509_get_key_usage and X509_get_extended_key_usage answer "everything"
// for an absent extension, so presence is checked through the flags.
std::optional<std::string> policy_failure(X509* leaf) {
    uint32_t flags = X509_get_extension_flags(leaf);
    if (!(flags & EXFLAG_KUSAGE) || !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) {
        return key_usage_message;
    }
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) {
        return extended_key_usage_message;
    }
    return std::nullopt;
}

void check_policy(X509* leaf, signature_report& report) {
    std::optional<std::string> failure = policy_failure(leaf);
    report.certificate_policy_valid = !failure;
    if (failure) {
        report.risk = risk_policy_invalid;
        report.certificate_policy_error = std::move(failure);
    }
}

// ---- signature ----------------------------------------------------------

bool is_rsa(int key_type) { return key_type == EVP_PKEY_RSA; }

bool is_rsa_or_pss(int key_type) {
    return key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_RSA_PSS;
}

// Sets the padding `algorithm` names on the verification's key context.
// Returns why it cannot be used with `key`, or nothing when it can.
std::optional<std::string> configure_algorithm(EVP_PKEY_CTX* pctx, const EVP_PKEY* key,
                                               const std::string& algorithm) {
    int key_type = EVP_PKEY_base_id(key);
    if (algorithm == algorithm_rsa_pss) {
        if (!is_rsa_or_pss(key_type)) return rsa_key_needed_message;
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0) {
            return openssl_failure("OpenSSL RSA-PSS parameter setup failed: ");
        }
        return std::nullopt;
    }
    if (algorithm == algorithm_rsa_pkcs1 || algorithm == algorithm_rsa) {
        if (!is_rsa(key_type)) return rsa_key_needed_message;
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
            return openssl_failure("OpenSSL RSA PKCS#1 parameter setup failed: ");
        }
        return std::nullopt;
    }
    if (algorithm == algorithm_ecdsa) {
        if (key_type != EVP_PKEY_EC) return ec_key_needed_message;
        return std::nullopt;
    }
    return unsupported_algorithm_prefix + algorithm;
}

// Why `signature` does not verify over `data` with the leaf's key under
// `algorithm`, or nothing when it does. Library failures become reasons too.
std::optional<std::string> signature_failure(X509* leaf, std::string_view data,
                                             std::string_view signature,
                                             const std::string& algorithm) {
    evp_pkey_ptr key(X509_get_pubkey(leaf));
    if (!key) return no_public_key_message;
    evp_md_ctx_ptr md_ctx(EVP_MD_CTX_new());
    if (!md_ctx) return openssl_failure("OpenSSL EVP_MD_CTX_new failed: ");

    EVP_PKEY_CTX* pctx = nullptr;  // owned by md_ctx
    if (EVP_DigestVerifyInit(md_ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) {
        return openssl_failure("OpenSSL EVP_DigestVerifyInit failed: ");
    }
    if (auto unusable = configure_algorithm(pctx, key.get(), algorithm)) return unusable;
    if (EVP_DigestUpdate(md_ctx.get(), data.data(), data.size()) != 1) {
        return openssl_failure("OpenSSL EVP_DigestVerifyUpdate failed: ");
    }
    int verified = EVP_DigestVerifyFinal(
        md_ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    if (verified == 1) return std::nullopt;
    if (verified == 0) return mismatch_message;
    return openssl_failure("OpenSSL EVP_DigestVerifyFinal failed: ");
}

void check_signature(X509* leaf, std::string_view data, std::string_view signature,
                     const std::string& algorithm, signature_report& report) {
    // Earlier steps may have queued errors of their own (looking at a leaf
    // with a malformed extension does); the messages below must name the
    // signature's own failure.
    ERR_clear_error();
    std::optional<std::string> failure = signature_failure(leaf, data, signature, algorithm);
    report.signature_valid = !failure;
    if (failure) {
        report.risk = risk_signature_invalid;
        report.signature_error = std::move(*failure);
    }
}

// ---- verdict ------------------------------------------------------------

void set_verdict(signature_report& report) {
    report.trusted =
        report.chain_trusted && report.certificate_policy_valid && report.signature_valid;
    if (report.trusted) report.risk = risk_trusted;
}

}  // namespace

signature_report verify_x509_signature(const std::string& leaf_pem,
                                       const std::string& intermediate_pem,
                                       const std::string& root_pem, std::string_view data,
                                       std::string_view signature, const std::string& algorithm) {
    error_queue_scope clean_queue;

    x509_ptr leaf = read_pem_certificate(leaf_pem, "leaf");
    x509_stack_ptr intermediates = read_pem_certificates(intermediate_pem, "intermediate chain");
    x509_stack_ptr roots = read_pem_certificates(root_pem, "trusted roots");
    signature_report report = initial_report(leaf.get());

    if (sk_X509_num(roots.get()) == 0) {
        report.chain_error = no_roots_message;
        return report;
    }
    check_chain(leaf.get(), intermediates.get(), roots.get(), report);
    check_policy(leaf.get(), report);
    check_signature(leaf.get(), data, signature, algorithm, report);
    set_verdict(report);
    return report;
}

}  // namespace zarkload
