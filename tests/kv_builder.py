"""An independent writer of ZARKKV files for the tests, built on struct only.

Every field can be set to any value, including ones the module's own writer
would never produce, so that each check of the parser can be reached.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

ZERO_CHECKSUM = bytes(32)


@dataclass
class Entry:
    """One entry record, field for field as stored."""

    name: bytes = b"k"
    layer_id: int = 0
    kv_role: int = 0
    sequence_id: int = 0
    token_start: int = 0
    token_count: int = 0
    shape: list[int] = field(default_factory=list)
    dtype: bytes = b"U8"
    payload_offset: int = 0
    logical_nbytes: int = 0
    stored_nbytes: int = 0
    flags: int = 0
    codec: int = 0
    shuffle_elem_size: int = 0
    reserved: int = 0
    checksum_type: int = 0
    checksum: bytes = ZERO_CHECKSUM

    def pack(self) -> bytes:
        return b"".join([
            struct.pack("<Q", len(self.name)), self.name,
            struct.pack("<IIQQQI", self.layer_id, self.kv_role, self.sequence_id,
                        self.token_start, self.token_count, len(self.shape)),
            struct.pack(f"<{len(self.shape)}Q", *self.shape),
            struct.pack("<Q", len(self.dtype)), self.dtype,
            struct.pack("<QQQIIIII", self.payload_offset, self.logical_nbytes,
                        self.stored_nbytes, self.flags, self.codec, self.shuffle_elem_size,
                        self.reserved, self.checksum_type),
            self.checksum,
        ])


def meta(key: str | bytes, code: int, payload: bytes) -> bytes:
    """One metadata entry: u64 key length, key, u32 type code, payload."""
    k = key.encode() if isinstance(key, str) else key
    return struct.pack("<Q", len(k)) + k + struct.pack("<I", code) + payload


def meta_u32(key: str, value: int) -> bytes:
    return meta(key, 4, struct.pack("<I", value))


def meta_u64(key: str, value: int) -> bytes:
    return meta(key, 6, struct.pack("<Q", value))


def meta_str(key: str, value: str) -> bytes:
    raw = value.encode()
    return meta(key, 11, struct.pack("<Q", len(raw)) + raw)


def header(entry_count: int, metadata_count: int, magic: bytes = b"ZRKV",
           version: int = 1) -> bytes:
    return magic + struct.pack("<IQQ", version, entry_count, metadata_count)


def kv_file(entries: list[Entry] = (), metadata: list[bytes] = (), payload: bytes = b"",
            alignment: int = 32, **header_fields) -> bytes:
    """A whole file: header, metadata, records, zero padding to `alignment`
    (which must agree with any "general.alignment" in `metadata`), payload."""
    head = header(len(entries), len(metadata), **header_fields)
    head += b"".join(metadata) + b"".join(e.pack() for e in entries)
    pad = -len(head) % alignment
    return head + bytes(pad) + payload


def data_start(entries: list[Entry] = (), metadata: list[bytes] = (), alignment: int = 32) -> int:
    end = 24 + sum(map(len, metadata)) + sum(len(e.pack()) for e in entries)
    return end + (-end % alignment)
