"""Verifying detached signatures over artifacts against an X.509 signer."""

from __future__ import annotations

from dataclasses import dataclass, fields

from .. import cpp


@dataclass(frozen=True)
class SignatureResult:
    """The verdict: `trusted` only when chain, policy and signature all hold;
    `risk` names the most relevant reason when not."""

    trusted: bool
    chain_trusted: bool
    certificate_policy_valid: bool
    signature_valid: bool
    risk: str
    subject: str
    issuer: str
    not_before: str
    not_after: str
    chain_error: str
    signature_error: str
    certificate_policy_error: str = ""

    def __bool__(self) -> bool:
        return self.trusted


def _text(value: str | bytes) -> str | bytes:
    return value if isinstance(value, (str, bytes)) else bytes(value)


def verify_signature(leaf_pem: str | bytes, intermediates_pem: str | bytes,
                     roots_pem: str | bytes, data: bytes | bytearray | memoryview,
                     signature: bytes | bytearray | memoryview,
                     algorithm: str) -> SignatureResult:
    """Checks `signature` over `data` against the leaf certificate, its
    intermediates and the trusted roots given (no system roots are used).

    `algorithm` is "sha256-rsa-pss", "sha256-rsa-pkcs1" or "sha256-ecdsa".
    """
    result = cpp.verify_x509_signature(_text(leaf_pem), _text(intermediates_pem),
                                       _text(roots_pem), bytes(data), bytes(signature),
                                       algorithm)
    names = {f.name for f in fields(SignatureResult)}
    return SignatureResult(**{k: v for k, v in result.items() if k in names})
