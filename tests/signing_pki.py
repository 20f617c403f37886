"""A small certificate authority for the signing tests.

Keys and certificates are made at test time with `cryptography`; the RSA-PSS
key type, which `cryptography` cannot put into a certificate, is made with the
`openssl` command line. Nothing here is ever written outside a test's
temporary directory.
"""

from __future__ import annotations

import datetime as dt
import functools
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = dt.datetime.now(dt.timezone.utc)
DAY = dt.timedelta(days=1)

# The leaf's default validity: started yesterday, runs a year.
VALID = (NOW - DAY, NOW + 365 * DAY)
EXPIRED = (NOW - 30 * DAY, NOW - DAY)
NOT_YET_VALID = (NOW + DAY, NOW + 30 * DAY)

PEM = serialization.Encoding.PEM


def name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


@dataclass(frozen=True)
class Identity:
    """A certificate and the private key of its subject."""

    cert: x509.Certificate
    key: object

    @property
    def pem(self) -> str:
        return self.cert.public_bytes(PEM).decode()

    def key_pem(self) -> bytes:
        return self.key.private_bytes(PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())


def key_usage(*, digital_signature=False, key_cert_sign=False, key_encipherment=False):
    return x509.KeyUsage(
        digital_signature=digital_signature, content_commitment=False,
        key_encipherment=key_encipherment, data_encipherment=False, key_agreement=False,
        key_cert_sign=key_cert_sign, crl_sign=key_cert_sign, encipher_only=False,
        decipher_only=False)


CODE_SIGNING_KU = key_usage(digital_signature=True)
CODE_SIGNING_EKU = x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING])


def issue(subject: x509.Name, public_key, issuer: Identity | None, issuer_key=None, *,
          ca: bool = False, validity=VALID, ku: x509.KeyUsage | None = CODE_SIGNING_KU,
          eku: x509.ExtendedKeyUsage | None = CODE_SIGNING_EKU) -> x509.Certificate:
    """A certificate for `public_key`, signed by `issuer` (self-signed when None)."""
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer.cert.subject if issuer else subject)
               .public_key(public_key)
               .serial_number(x509.random_serial_number())
               .not_valid_before(validity[0])
               .not_valid_after(validity[1])
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(key_usage(key_cert_sign=True), critical=True)
    else:
        if ku is not None:
            builder = builder.add_extension(ku, critical=True)
        if eku is not None:
            builder = builder.add_extension(eku, critical=False)
    signer = issuer.key if issuer else issuer_key
    return builder.sign(signer, hashes.SHA256())


def make_ca(common_name: str, issuer: Identity | None = None) -> Identity:
    key = ec.generate_private_key(ec.SECP256R1())
    return Identity(issue(name(common_name), key.public_key(), issuer, key, ca=True), key)


def make_leaf(key, issuer: Identity, subject: x509.Name | None = None, **options) -> Identity:
    return Identity(issue(subject or name("code signer"), key.public_key(), issuer, **options),
                    key)


# ---- signatures -----------------------------------------------------------

def sign(key, data: bytes, algorithm: str) -> bytes:
    """A detached signature of `data` as the verifier expects for `algorithm`."""
    if algorithm == "sha256-rsa-pss":
        return key.sign(data, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    if algorithm in ("sha256-rsa-pkcs1", "sha256-rsa"):
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    if algorithm == "sha256-ecdsa":
        return key.sign(data, ec.ECDSA(hashes.SHA256()))
    raise ValueError(algorithm)


def flip_last_bit(signature: bytes) -> bytes:
    """The signature with its lowest bit flipped; DER stays well formed."""
    return signature[:-1] + bytes([signature[-1] ^ 1])


def new_key(kind: str):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    raise ValueError(kind)


# ---- the openssl command line ---------------------------------------------

def openssl(*args: str, cwd: Path, input: bytes | None = None) -> str:
    proc = subprocess.run(["openssl", *args], cwd=cwd, input=input, capture_output=True,
                          check=True)
    return proc.stdout.decode()


@dataclass(frozen=True)
class PssLeaf:
    """A leaf whose public key has the RSA-PSS key type, and its key file."""

    pem: str
    key_path: Path

    def sign(self, data: bytes, work: Path) -> bytes:
        (work / "data.bin").write_bytes(data)
        openssl("dgst", "-sha256", "-sign", str(self.key_path),
                "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
                "-sigopt", "rsa_mgf1_md:sha256", "-out", "sig.bin", "data.bin", cwd=work)
        return (work / "sig.bin").read_bytes()


def make_pss_leaf(issuer: Identity, work: Path) -> PssLeaf:
    (work / "ca.pem").write_text(issuer.pem)
    (work / "ca.key").write_bytes(issuer.key_pem())
    (work / "ext.cnf").write_text(
        "keyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n")
    openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", "pss.key", cwd=work)
    openssl("req", "-new", "-key", "pss.key", "-subj", "/CN=pss signer", "-out", "pss.csr",
            cwd=work)
    openssl("x509", "-req", "-in", "pss.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "7", "-days", "30", "-sha256", "-extfile", "ext.cnf",
            "-out", "pss.pem", cwd=work)
    return PssLeaf((work / "pss.pem").read_text(), work / "pss.key")


def openssl_verify_error(leaf: str, intermediates: str, roots: str, work: Path) -> str:
    """The text `openssl verify` gives for the first chain error, trusting only `roots`."""
    (work / "leaf.pem").write_text(leaf)
    (work / "inter.pem").write_text(intermediates)
    (work / "roots.pem").write_text(roots)
    args = ["verify", "-no-CApath", "-no-CAfile", "-no-CAstore", "-trusted", "roots.pem"]
    if intermediates:
        args += ["-untrusted", "inter.pem"]
    proc = subprocess.run(["openssl", *args, "leaf.pem"], cwd=work, capture_output=True,
                          text=True)
    match = re.search(r"error \d+ at \d+ depth lookup: (.*)", proc.stdout + proc.stderr)
    assert match, proc.stdout + proc.stderr
    return match.group(1)


# ---- the shared hierarchy --------------------------------------------------

@dataclass(frozen=True)
class Hierarchy:
    """A root, an intermediate under it, an unrelated root and leaf keys."""

    root: Identity
    intermediate: Identity
    stranger: Identity
    keys: dict

    def leaf(self, kind: str = "ec", issuer: Identity | None = None, **options) -> Identity:
        return make_leaf(self.keys[kind], issuer or self.intermediate, **options)


@functools.cache
def hierarchy() -> Hierarchy:
    """Built once per test process: RSA key generation is slow."""
    root = make_ca("test root")
    return Hierarchy(root=root, intermediate=make_ca("test intermediate", root),
                     stranger=make_ca("unrelated root"),
                     keys={kind: new_key(kind) for kind in ("rsa", "ec", "ed25519")})
