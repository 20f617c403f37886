"""verify_x509_signature: chain, code-signing policy, signature and verdict."""

from __future__ import annotations

import pytest

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import ExtendedKeyUsageOID

import zarkload.cpp as zc
from signing_pki import (EXPIRED, NOT_YET_VALID, flip_last_bit, hierarchy, key_usage,
                         make_pss_leaf, openssl_verify_error, sign)

DATA = b"artifact bytes \x00\xff" * 64

KEYS = ["trusted", "chain_trusted", "certificate_policy_valid", "signature_valid", "risk",
        "subject", "issuer", "not_before", "not_after", "chain_error", "signature_error"]

KU_MESSAGE = "leaf certificate must include keyUsage=digitalSignature"
EKU_MESSAGE = "leaf certificate must include extendedKeyUsage=codeSigning"
RSA_KEY_NEEDED = "signature algorithm requires an RSA public key"
EC_KEY_NEEDED = "signature algorithm requires an EC public key"


@pytest.fixture(scope="module")
def pki():
    return hierarchy()


def verify(leaf, *, intermediates=None, roots=None, data=DATA, signature=None,
           algorithm="sha256-ecdsa"):
    """Verifies a signature made by `leaf`'s own key unless one is given."""
    h = hierarchy()
    if signature is None:
        signature = sign(leaf.key, data, algorithm)
    return zc.verify_x509_signature(
        leaf.pem,
        h.intermediate.pem if intermediates is None else intermediates,
        h.root.pem if roots is None else roots,
        data, signature, algorithm)


def assert_trusted(result):
    assert list(result) == KEYS
    assert result["trusted"] is True
    assert result["risk"] == "trusted"
    assert (result["chain_trusted"], result["certificate_policy_valid"],
            result["signature_valid"]) == (True, True, True)
    assert result["chain_error"] == "" and result["signature_error"] == ""


# ---- whole paths -----------------------------------------------------------

def test_leaf_through_an_intermediate_is_trusted(pki):
    assert_trusted(verify(pki.leaf()))


def test_leaf_issued_directly_by_a_root_is_trusted(pki):
    assert_trusted(verify(pki.leaf(issuer=pki.root), intermediates=""))


def test_unrelated_intermediates_and_roots_do_no_harm(pki):
    intermediates = pki.stranger.pem + pki.intermediate.pem
    roots = pki.stranger.pem + pki.root.pem
    assert_trusted(verify(pki.leaf(), intermediates=intermediates, roots=roots))


def test_a_repeated_root_is_accepted(pki):
    assert_trusted(verify(pki.leaf(), roots=pki.root.pem * 2))


def test_no_roots_stops_before_policy_and_signature(pki):
    leaf = pki.leaf(eku=None)
    result = verify(leaf, roots="")
    assert list(result) == KEYS
    assert result["chain_error"] == "no trusted root certificates supplied"
    assert result["risk"] == "untrusted_issuer"
    assert not any(result[k] for k in KEYS[:4])
    assert result["signature_error"] == ""


# ---- chain -----------------------------------------------------------------

@pytest.mark.parametrize("case, risk", [
    ("missing intermediate", "untrusted_issuer"),
    ("unrelated root", "untrusted_issuer"),
    ("intermediate given as root only", "untrusted_issuer"),
    ("expired", "expired"),
    ("not yet valid", "not_yet_valid"),
])
def test_chain_failures_report_openssl_text(pki, tmp_path, case, risk):
    leaf, intermediates, roots = pki.leaf(), pki.intermediate.pem, pki.root.pem
    if case == "missing intermediate":
        intermediates = ""
    elif case == "unrelated root":
        roots = pki.stranger.pem
    elif case == "intermediate given as root only":
        intermediates, roots = "", pki.intermediate.pem
    elif case == "expired":
        leaf = pki.leaf(validity=EXPIRED)
    else:
        leaf = pki.leaf(validity=NOT_YET_VALID)

    result = verify(leaf, intermediates=intermediates, roots=roots)
    assert result["chain_trusted"] is False and result["trusted"] is False
    assert result["risk"] == risk
    assert result["chain_error"] == openssl_verify_error(leaf.pem, intermediates, roots,
                                                         tmp_path)
    # The other two answers are still given.
    assert result["certificate_policy_valid"] is True and result["signature_valid"] is True


# ---- code-signing policy ---------------------------------------------------

SERVER_AUTH = x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH])
ENCIPHER_ONLY = key_usage(key_encipherment=True)
CODE_AND_SERVER = x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                         ExtendedKeyUsageOID.CODE_SIGNING])


@pytest.mark.parametrize("options, message", [
    (dict(eku=None), EKU_MESSAGE),
    (dict(ku=None), KU_MESSAGE),
    (dict(ku=None, eku=None), KU_MESSAGE),
    (dict(eku=SERVER_AUTH), EKU_MESSAGE),
    (dict(ku=ENCIPHER_ONLY), KU_MESSAGE),
    (dict(ku=ENCIPHER_ONLY, eku=SERVER_AUTH), KU_MESSAGE),
], ids=["no eku", "no ku", "neither", "eku server only", "ku without signature", "both wrong"])
def test_policy_failures(pki, options, message):
    result = verify(pki.leaf(**options))
    assert list(result) == KEYS + ["certificate_policy_error"]
    assert result["certificate_policy_error"] == message
    assert result["certificate_policy_valid"] is False
    assert result["risk"] == "certificate_policy_invalid"
    assert result["chain_trusted"] is True and result["signature_valid"] is True
    assert result["trusted"] is False


def test_code_signing_among_other_purposes_is_enough(pki):
    assert_trusted(verify(pki.leaf(eku=CODE_AND_SERVER)))


# ---- signature -------------------------------------------------------------

def test_flipped_signature_bit_is_a_mismatch(pki):
    leaf = pki.leaf()
    result = verify(leaf, signature=flip_last_bit(sign(leaf.key, DATA, "sha256-ecdsa")))
    assert result["signature_valid"] is False and result["trusted"] is False
    assert result["signature_error"] == "signature mismatch"
    assert result["risk"] == "signature_invalid"


def test_signature_over_other_data_is_a_mismatch(pki):
    leaf = pki.leaf()
    result = verify(leaf, signature=sign(leaf.key, DATA + b"!", "sha256-ecdsa"))
    assert result["signature_error"] == "signature mismatch"


def test_empty_data_verifies(pki):
    assert_trusted(verify(pki.leaf(), data=b""))


# Each signature is right for the key, so only the algorithm can fail it.
@pytest.mark.parametrize("kind, signed_as, algorithm, error", [
    ("rsa", "sha256-rsa-pss", "sha256-rsa-pss", ""),
    ("rsa", "sha256-rsa-pkcs1", "sha256-rsa-pkcs1", ""),
    ("rsa", "sha256-rsa", "sha256-rsa", ""),
    ("rsa", "sha256-rsa-pkcs1", "sha256-ecdsa", EC_KEY_NEEDED),
    ("ec", "sha256-ecdsa", "sha256-ecdsa", ""),
    ("ec", "sha256-ecdsa", "sha256-rsa-pss", RSA_KEY_NEEDED),
    ("ec", "sha256-ecdsa", "sha256-rsa-pkcs1", RSA_KEY_NEEDED),
    ("ec", "sha256-ecdsa", "sha256-rsa", RSA_KEY_NEEDED),
    ("ec", "sha256-ecdsa", "SHA256-ECDSA", "unsupported signature algorithm: SHA256-ECDSA"),
    ("rsa", "sha256-rsa-pss", "SHA256-RSA-PSS", "unsupported signature algorithm: SHA256-RSA-PSS"),
    ("ec", "sha256-ecdsa", "", "unsupported signature algorithm: "),
    ("ec", "sha256-ecdsa", "sha256-ecdsa ", "unsupported signature algorithm: sha256-ecdsa "),
])
def test_algorithms_against_key_types(pki, kind, signed_as, algorithm, error):
    leaf = pki.leaf(kind)
    result = verify(leaf, signature=sign(leaf.key, DATA, signed_as), algorithm=algorithm)
    assert result["signature_error"] == error
    assert result["signature_valid"] is (error == "")
    assert result["risk"] == ("trusted" if error == "" else "signature_invalid")


@pytest.mark.parametrize("signed_as, verified_as", [
    ("sha256-rsa-pkcs1", "sha256-rsa-pss"),
    ("sha256-rsa-pss", "sha256-rsa-pkcs1"),
    ("sha256-rsa-pss", "sha256-rsa"),
])
def test_rsa_padding_must_match(pki, signed_as, verified_as):
    leaf = pki.leaf("rsa")
    result = verify(leaf, signature=sign(leaf.key, DATA, signed_as), algorithm=verified_as)
    assert result["signature_error"] == "signature mismatch"


@pytest.mark.parametrize("pss", ["max salt", "mgf1 sha1"])
def test_pss_needs_digest_length_salt_and_sha256_mgf1(pki, pss):
    leaf = pki.leaf("rsa")
    mgf = padding.MGF1(hashes.SHA1() if pss == "mgf1 sha1" else hashes.SHA256())
    salt = padding.PSS.MAX_LENGTH if pss == "max salt" else 32
    signature = leaf.key.sign(DATA, padding.PSS(mgf, salt), hashes.SHA256())
    result = verify(leaf, signature=signature, algorithm="sha256-rsa-pss")
    assert result["signature_error"] == "signature mismatch"


def test_rsa_and_rsa_pkcs1_are_the_same_algorithm(pki):
    leaf = pki.leaf("rsa")
    good = sign(leaf.key, DATA, "sha256-rsa")
    for signature in (good, flip_last_bit(good), b"", b"\x00" * 256):
        results = [verify(leaf, signature=signature, algorithm=name)
                   for name in ("sha256-rsa", "sha256-rsa-pkcs1")]
        assert results[0] == results[1]


@pytest.fixture(scope="module")
def pss_leaf(pki, tmp_path_factory):
    return make_pss_leaf(pki.intermediate, tmp_path_factory.mktemp("pss"))


@pytest.mark.parametrize("algorithm, error", [
    ("sha256-rsa-pss", ""),
    ("sha256-rsa-pkcs1", RSA_KEY_NEEDED),
    ("sha256-rsa", RSA_KEY_NEEDED),
    ("sha256-ecdsa", EC_KEY_NEEDED),
])
def test_rsa_pss_key_type(pki, pss_leaf, tmp_path, algorithm, error):
    signature = pss_leaf.sign(DATA, tmp_path)
    result = zc.verify_x509_signature(pss_leaf.pem, pki.intermediate.pem, pki.root.pem, DATA,
                                      signature, algorithm)
    assert result["signature_error"] == error
    assert result["trusted"] is (error == "")
    assert result["chain_trusted"] is True and result["certificate_policy_valid"] is True


def test_rsa_pss_key_flipped_bit(pki, pss_leaf, tmp_path):
    signature = flip_last_bit(pss_leaf.sign(DATA, tmp_path))
    result = zc.verify_x509_signature(pss_leaf.pem, pki.intermediate.pem, pki.root.pem, DATA,
                                      signature, "sha256-rsa-pss")
    assert result["signature_error"] == "signature mismatch"


@pytest.mark.parametrize("signature", [b"", b"\x30\x00", b"not der at all"])
def test_malformed_ecdsa_signature_is_reported_not_raised(pki, signature):
    result = verify(pki.leaf(), signature=signature)
    assert result["signature_valid"] is False
    assert result["risk"] == "signature_invalid"
    error = result["signature_error"]
    assert error == "signature mismatch" or error.startswith(
        "OpenSSL EVP_DigestVerifyFinal failed: ")


def test_key_that_cannot_digest_with_sha256_is_reported(pki):
    result = verify(pki.leaf("ed25519"), signature=b"\x00" * 64)
    assert result["signature_error"].startswith("OpenSSL EVP_DigestVerifyInit failed: error:")
    assert result["risk"] == "signature_invalid"
    assert result["chain_trusted"] is True


# ---- risk ordering ---------------------------------------------------------
# A bad signature outranks a policy failure, which outranks a chain failure.

@pytest.mark.parametrize("chain, policy_ok, signature_ok, risk", [
    ("ok", True, True, "trusted"),
    ("ok", False, True, "certificate_policy_invalid"),
    ("ok", True, False, "signature_invalid"),
    ("ok", False, False, "signature_invalid"),
    ("untrusted", True, True, "untrusted_issuer"),
    ("untrusted", False, True, "certificate_policy_invalid"),
    ("untrusted", True, False, "signature_invalid"),
    ("untrusted", False, False, "signature_invalid"),
    ("expired", True, True, "expired"),
    ("expired", False, True, "certificate_policy_invalid"),
    ("expired", True, False, "signature_invalid"),
    ("not_yet_valid", True, True, "not_yet_valid"),
    ("not_yet_valid", False, False, "signature_invalid"),
])
def test_risk_ordering(pki, chain, policy_ok, signature_ok, risk):
    options = {} if policy_ok else {"eku": None}
    if chain == "expired":
        options["validity"] = EXPIRED
    elif chain == "not_yet_valid":
        options["validity"] = NOT_YET_VALID
    leaf = pki.leaf(**options)
    roots = pki.stranger.pem if chain == "untrusted" else pki.root.pem
    signature = sign(leaf.key, DATA, "sha256-ecdsa")
    if not signature_ok:
        signature = flip_last_bit(signature)

    result = verify(leaf, roots=roots, signature=signature)
    assert result["risk"] == risk
    assert result["chain_trusted"] is (chain == "ok")
    assert result["certificate_policy_valid"] is policy_ok
    assert result["signature_valid"] is signature_ok
    assert result["trusted"] is (risk == "trusted")
    assert ("certificate_policy_error" in result) is (not policy_ok)
    assert (result["chain_error"] == "") is (chain == "ok")
    assert (result["signature_error"] == "") is signature_ok
