"""zarkload.verify_signature: the frozen result record."""

from __future__ import annotations

import dataclasses

import pytest

import zarkload
from signing_pki import flip_last_bit, hierarchy, sign


@pytest.mark.parametrize("kind,algorithm", [("ec", "sha256-ecdsa"), ("rsa", "sha256-rsa-pkcs1")])
def test_trusted_and_tampered_signatures(kind, algorithm):
    h = hierarchy()
    leaf = h.leaf(kind)
    data = b"model weights"
    good = sign(h.keys[kind], data, algorithm)
    result = zarkload.verify_signature(leaf.pem, h.intermediate.pem, h.root.pem,
                                       bytearray(data), good, algorithm)
    assert result.trusted and bool(result) and result.risk == "trusted"
    assert result.certificate_policy_error == "" and result.subject
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.trusted = False  # type: ignore[misc]
    bad = zarkload.verify_signature(leaf.pem, h.intermediate.pem, h.root.pem, data,
                                    flip_last_bit(good), algorithm)
    assert not bad and bad.risk == "signature_invalid" and bad.signature_error


def test_untrusted_root():
    h = hierarchy()
    leaf = h.leaf("ec")
    sig = sign(h.keys["ec"], b"x", "sha256-ecdsa")
    result = zarkload.verify_signature(leaf.pem, h.intermediate.pem, h.stranger.pem, b"x", sig,
                                       "sha256-ecdsa")
    assert not result.chain_trusted and result.risk == "untrusted_issuer" and result.chain_error
