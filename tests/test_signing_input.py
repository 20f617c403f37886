"""verify_x509_signature: input PEM, argument types, printed texts and the
OpenSSL error queue."""

from __future__ import annotations

import ctypes
import datetime as dt
import re

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.x509.oid import NameOID, ObjectIdentifier

import zarkload.cpp as zc
from signing_pki import (VALID, Identity, flip_last_bit, hierarchy, issue, make_ca, name,
                         openssl, sign)

DATA = b"signed bytes"
UTC = dt.timezone.utc


@pytest.fixture(scope="module")
def pki():
    return hierarchy()


@pytest.fixture(scope="module")
def leaf(pki):
    return pki.leaf()


def verify(leaf_pem, intermediates, roots, *, data=DATA, signature=b"\x00",
           algorithm="sha256-ecdsa"):
    return zc.verify_x509_signature(leaf_pem, intermediates, roots, data, signature, algorithm)


# ---- the library itself, as an oracle and a probe ---------------------------

def loaded_libcrypto() -> ctypes.CDLL:
    """The libcrypto instance the module uses (one per process)."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libcrypto.so" in line}
    if not paths:
        pytest.skip("libcrypto is not loaded as a shared library")
    lib = ctypes.CDLL(sorted(paths)[0])
    lib.ERR_peek_error.restype = ctypes.c_ulong
    lib.ERR_get_error.restype = ctypes.c_ulong
    lib.ERR_error_string_n.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_size_t]
    lib.BIO_new_mem_buf.restype = ctypes.c_void_p
    lib.BIO_new_mem_buf.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.PEM_read_bio_X509.restype = ctypes.c_void_p
    lib.PEM_read_bio_X509.argtypes = [ctypes.c_void_p] * 4
    lib.BIO_free.argtypes = [ctypes.c_void_p]
    lib.X509_free.argtypes = [ctypes.c_void_p]
    return lib


@pytest.fixture(scope="module")
def libcrypto():
    return loaded_libcrypto()


def queue_pem_error(lib, text: bytes) -> None:
    """Reads a certificate from `text` the way the module does, leaving any
    error it raises on this thread's queue."""
    bio = lib.BIO_new_mem_buf(text, len(text))
    cert = lib.PEM_read_bio_X509(bio, None, None, None)
    if cert:
        lib.X509_free(cert)
    lib.BIO_free(bio)


def oldest_error_text(lib) -> str:
    code = lib.ERR_get_error()
    buf = ctypes.create_string_buffer(256)
    lib.ERR_error_string_n(code, buf, 256)
    lib.ERR_clear_error()
    return buf.value.decode()


def pem_error_text(lib, text: str) -> str:
    """What OpenSSL says when no certificate can be read from `text`."""
    lib.ERR_clear_error()
    queue_pem_error(lib, text.encode())
    return oldest_error_text(lib)


# ---- malformed PEM ----------------------------------------------------------

def corrupt_body(pem: str) -> str:
    """The certificate with its base64 body replaced by other valid base64."""
    lines = pem.splitlines()
    return "\n".join([lines[0], "QUJDREVGRw==", lines[-1]]) + "\n"


BROKEN_TEXTS = {
    "empty": "",
    "no certificate": "just some text\n",
    "other PEM block": "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n",
    "unterminated": "-----BEGIN CERTIFICATE-----\nQUJD\n",
}


@pytest.mark.parametrize("text", BROKEN_TEXTS.values(), ids=BROKEN_TEXTS.keys())
def test_unreadable_leaf_raises_with_openssl_text(pki, libcrypto, text):
    expected = "failed to parse leaf certificate PEM: " + pem_error_text(libcrypto, text)
    with pytest.raises(RuntimeError) as e:
        verify(text, pki.intermediate.pem, pki.root.pem)
    assert str(e.value) == expected


def test_leaf_with_a_corrupt_body_raises(pki, leaf, libcrypto):
    text = corrupt_body(leaf.pem)
    expected = "failed to parse leaf certificate PEM: " + pem_error_text(libcrypto, text)
    with pytest.raises(RuntimeError, match="^failed to parse leaf certificate PEM: error:") as e:
        verify(text, pki.intermediate.pem, pki.root.pem)
    assert str(e.value) == expected


@pytest.mark.parametrize("which, label", [(1, "intermediate chain"), (2, "trusted roots")])
@pytest.mark.parametrize("text", [t for t in BROKEN_TEXTS.values() if t],
                         ids=[k for k, t in BROKEN_TEXTS.items() if t])
def test_certificate_lists_without_a_certificate_raise(pki, leaf, libcrypto, which, label,
                                                       text):
    args = [leaf.pem, pki.intermediate.pem, pki.root.pem]
    args[which] = text
    expected = f"failed to parse {label} certificate PEM: " + pem_error_text(libcrypto, text)
    with pytest.raises(RuntimeError) as e:
        verify(*args)
    assert str(e.value) == expected


def test_roots_without_a_certificate_name_the_missing_start_line(pki, leaf):
    pattern = r"^failed to parse trusted roots certificate PEM: error:.*no start line"
    with pytest.raises(RuntimeError, match=pattern):
        verify(leaf.pem, pki.intermediate.pem, "no certificate here")


def test_inputs_are_checked_leaf_first_then_intermediates(leaf):
    with pytest.raises(RuntimeError, match="^failed to parse leaf "):
        verify("junk", "junk", "junk")
    with pytest.raises(RuntimeError, match="^failed to parse intermediate chain "):
        verify(leaf.pem, "junk", "junk")


def test_text_around_certificates_is_ignored(pki):
    leaf = pki.leaf()
    signature = sign(leaf.key, DATA, "sha256-ecdsa")
    result = verify("preamble\n" + leaf.pem + pki.stranger.pem + "trailing junk",
                    "comment\n" + pki.intermediate.pem + corrupt_body(pki.stranger.pem),
                    pki.root.pem + "-----BEGIN CERTIFICATE-----\nQUJD\n",
                    signature=signature)
    assert result["trusted"] is True
    assert result["subject"] == "CN=code signer"


# ---- argument types -------------------------------------------------------------

@pytest.mark.parametrize("position", [3, 4], ids=["data", "signature"])
@pytest.mark.parametrize("value", [bytearray(b"x"), memoryview(b"x"), "x", None])
def test_data_and_signature_must_be_bytes(pki, leaf, position, value):
    args = [leaf.pem, pki.intermediate.pem, pki.root.pem, DATA, b"sig", "sha256-ecdsa"]
    args[position] = value
    with pytest.raises(TypeError):
        zc.verify_x509_signature(*args)


def test_text_arguments_also_take_bytes(pki, leaf):
    signature = sign(leaf.key, DATA, "sha256-ecdsa")
    result = zc.verify_x509_signature(leaf.pem.encode(), pki.intermediate.pem.encode(),
                                      pki.root.pem.encode(), DATA, signature, b"sha256-ecdsa")
    assert result["trusted"] is True


def test_keywords_are_not_accepted(pki, leaf):
    with pytest.raises(TypeError):
        zc.verify_x509_signature(leaf_pem=leaf.pem, intermediate_pem="", root_pem="",
                                 data=DATA, signature=b"", algorithm="sha256-ecdsa")


# ---- names and times as OpenSSL prints them ---------------------------------

def awkward_name(common_name: str) -> x509.Name:
    return x509.Name([
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COUNTRY_NAME, "FR")]),
        x509.RelativeDistinguishedName(
            [x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Acme, "Inc." <R+D>; #1')]),
        x509.RelativeDistinguishedName([
            x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, " padded "),
            x509.NameAttribute(NameOID.SERIAL_NUMBER, "42"),
        ]),
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]),
        x509.RelativeDistinguishedName(
            [x509.NameAttribute(NameOID.EMAIL_ADDRESS, "signer@example.org")]),
    ])


PRINT_CASES = {
    "plain": (name("code signer"), name("test issuer"),
              dt.datetime(2024, 3, 5, 7, 8, 9, tzinfo=UTC),
              dt.datetime(2034, 11, 25, 23, 59, 59, tzinfo=UTC)),
    # UTCTime before 2000, GeneralizedTime from 2050, escapes and multi-valued RDNs.
    "awkward": (awkward_name("Zoë \\ back=slash"), awkward_name("Ünïcödé issuer"),
                dt.datetime(1999, 12, 31, 23, 59, 59, tzinfo=UTC),
                dt.datetime(2051, 1, 2, 3, 4, 5, tzinfo=UTC)),
}


@pytest.mark.parametrize("subject, issuer_name, not_before, not_after", PRINT_CASES.values(),
                         ids=PRINT_CASES.keys())
def test_names_and_times_match_openssl_printing(pki, tmp_path, subject, issuer_name,
                                                not_before, not_after):
    ca_key = pki.keys["ec"]
    ca = Identity(issue(issuer_name, ca_key.public_key(), None, ca_key, ca=True), ca_key)
    cert = issue(subject, pki.keys["rsa"].public_key(), ca, validity=(not_before, not_after))
    pem = Identity(cert, pki.keys["rsa"]).pem
    (tmp_path / "leaf.pem").write_text(pem)
    printed = openssl("x509", "-noout", "-subject", "-issuer", "-startdate", "-enddate",
                      "-nameopt", "RFC2253", "-in", "leaf.pem", cwd=tmp_path)
    expected = dict(line.split("=", 1) for line in printed.splitlines())

    result = verify(pem, "", ca.pem, algorithm="sha256-rsa")
    assert result["subject"] == expected["subject"]
    assert result["issuer"] == expected["issuer"]
    assert result["not_before"] == expected["notBefore"]
    assert result["not_after"] == expected["notAfter"]


def test_times_are_printed_in_gmt_with_a_padded_day(pki):
    issuer = make_ca("time issuer")
    validity = (dt.datetime(2024, 3, 5, 7, 8, 9, tzinfo=UTC),
                dt.datetime(2051, 1, 2, 3, 4, 5, tzinfo=UTC))
    leaf = Identity(issue(name("t"), pki.keys["ec"].public_key(), issuer, validity=validity),
                    pki.keys["ec"])
    result = verify(leaf.pem, "", issuer.pem)
    assert (result["not_before"], result["not_after"]) == (
        "Mar  5 07:08:09 2024 GMT", "Jan  2 03:04:05 2051 GMT")


# ---- the OpenSSL error queue ------------------------------------------------

def leaf_with_malformed_key_usage(pki) -> Identity:
    """An Ed25519 leaf whose keyUsage extension is not a BIT STRING. OpenSSL
    queues errors while it looks at the extensions, and Ed25519 then fails
    EVP_DigestVerifyInit with SHA-256, an error whose text must be its own."""
    key = pki.keys["ed25519"]
    cert = (x509.CertificateBuilder()
            .subject_name(name("malformed")).issuer_name(pki.intermediate.cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(VALID[0]).not_valid_after(VALID[1])
            .add_extension(x509.UnrecognizedExtension(ObjectIdentifier("2.5.29.15"), b"\x05\x00"),
                           critical=False)
            .sign(pki.intermediate.key, hashes.SHA256()))
    return Identity(cert, key)


def call_cases(pki):
    """Calls that end every way the function can end, several of them on
    paths where OpenSSL queues errors of its own."""
    leaf, rsa_leaf = pki.leaf(), pki.leaf("rsa")
    good = sign(leaf.key, DATA, "sha256-ecdsa")
    rsa_good = sign(rsa_leaf.key, DATA, "sha256-rsa-pss")
    inter, root = pki.intermediate.pem, pki.root.pem
    return {
        "trusted": (leaf.pem, inter, root, good, "sha256-ecdsa"),
        "untrusted chain": (leaf.pem, "", pki.stranger.pem, good, "sha256-ecdsa"),
        "ecdsa not DER": (leaf.pem, inter, root, b"\x30\x00", "sha256-ecdsa"),
        "rsa-pss flipped bit": (rsa_leaf.pem, inter, root, flip_last_bit(rsa_good),
                                "sha256-rsa-pss"),
        "rsa padding mismatch": (rsa_leaf.pem, inter, root, rsa_good, "sha256-rsa"),
        "rsa signature too long": (rsa_leaf.pem, inter, root, b"\xff" * 256, "sha256-rsa"),
        "verify init fails": (pki.leaf("ed25519").pem, inter, root, b"\x00", "sha256-ecdsa"),
        "malformed extension": (leaf_with_malformed_key_usage(pki).pem, inter, root, b"\x00",
                                "sha256-ecdsa"),
        "unreadable leaf": ("junk", "", "", good, "sha256-ecdsa"),
        "corrupt leaf": (corrupt_body(leaf.pem), inter, root, good, "sha256-ecdsa"),
        "corrupt roots": (leaf.pem, inter, corrupt_body(root), good, "sha256-ecdsa"),
        "repeated roots": (leaf.pem, inter, root * 3, good, "sha256-ecdsa"),
    }


def test_every_call_leaves_the_error_queue_empty(pki, libcrypto):
    for description, (leaf_pem, inter, roots, signature, algorithm) in call_cases(pki).items():
        libcrypto.ERR_clear_error()
        try:
            verify(leaf_pem, inter, roots, signature=signature, algorithm=algorithm)
        except RuntimeError:
            pass
        assert libcrypto.ERR_peek_error() == 0, description


def test_errors_queued_before_the_call_are_not_reported(pki, libcrypto):
    unterminated = BROKEN_TEXTS["unterminated"]
    expected = "failed to parse leaf certificate PEM: " + pem_error_text(libcrypto, unterminated)
    queue_pem_error(libcrypto, b"not a certificate")
    assert libcrypto.ERR_peek_error() != 0
    with pytest.raises(RuntimeError) as e:
        verify(unterminated, "", "")
    assert str(e.value) == expected


def test_errors_of_earlier_steps_do_not_colour_the_signature_error(pki):
    clean = verify(pki.leaf("ed25519").pem, pki.intermediate.pem, pki.root.pem)
    assert re.fullmatch(r"OpenSSL EVP_DigestVerifyInit failed: error:[0-9A-F]{8}:.+",
                        clean["signature_error"])
    malformed = verify(leaf_with_malformed_key_usage(pki).pem, pki.intermediate.pem,
                       pki.root.pem)
    assert malformed["certificate_policy_error"] == (
        "leaf certificate must include keyUsage=digitalSignature")
    assert malformed["signature_error"] == clean["signature_error"]


def test_an_earlier_failure_is_not_reported_by_a_later_call(pki, leaf, libcrypto):
    unterminated = BROKEN_TEXTS["unterminated"]
    expected = "failed to parse leaf certificate PEM: " + pem_error_text(libcrypto, unterminated)
    with pytest.raises(RuntimeError):
        verify(leaf.pem, pki.intermediate.pem, corrupt_body(pki.root.pem))
    with pytest.raises(RuntimeError) as e:
        verify(unterminated, "", "")
    assert str(e.value) == expected
