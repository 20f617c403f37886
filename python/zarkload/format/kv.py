"""The entries of a ZARKKV file's directory, as a named type."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class KVEntry:
    """One block of a ZARKKV file, as its directory describes it."""

    entry_id: int
    name: str
    layer_id: int
    kv_role: int
    sequence_id: int
    token_start: int
    token_count: int
    shape: tuple[int, ...]
    dtype: str
    payload_offset: int
    logical_nbytes: int
    stored_nbytes: int
    flags: int
    codec: int
    shuffle_elem_size: int
    checksum_type: int
    checksum: bytes

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> KVEntry:
        return cls(**{**d, "shape": tuple(d["shape"])})
