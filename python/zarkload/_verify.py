"""Checking one tensor of an open container: its checksums and its decode."""

from __future__ import annotations

import struct

from . import cpp
from ._container import ZarkFile
from ._errors import ZarkError, wrap

_CHUNKED = "chunked_raw_dense"
_CRC32, _SHA256 = 1, 2


def directory_covered(f: ZarkFile) -> bool:
    """Whether the file's directories (every tensor's dtype, shape, offsets,
    flags and shuffle fields, and the chunk, segment and MoE records) carry
    a checksum, which opening the file has already verified. Containers
    written before the checksum existed have none."""
    return f.directory_crc32 is not None


def check_tensor(f: ZarkFile, name: str) -> bool:
    """Verifies tensor `name` of `f`; returns whether a checksum covers it.

    Every checksum the tensor carries is checked against its stored bytes,
    whatever the tensor's logical size says, and the tensor is decoded unless
    its stored bytes are its logical bytes and a checksum already covered them.
    Raises ZarkError on the first fault.
    """
    info = f.info(name)
    ranges = _checksummed_ranges(f, info)
    for label, start, length, kind, field in ranges:
        _check_digest(f, info.name, label, start, length, kind, field)
    covered = bool(ranges) and (info.storage_format != _CHUNKED
                                or len(ranges) == len(info.chunks))
    if not (covered and info.storage_format != _CHUNKED and info.flags == 0
            and info.stored_nbytes == info.logical_nbytes):
        f.load([name], threads=1)
    return covered


def _checksummed_ranges(f: ZarkFile, info) -> list[tuple[str, int, int, int, bytes]]:
    """(label, file offset, length, kind, checksum field) of every checksummed
    stored range of the tensor."""
    if info.storage_format != _CHUNKED:
        if info.checksum_type == 0:
            return []
        return [("", f.header_length + info.payload_offset, info.stored_nbytes,
                 info.checksum_type, info.checksum)]
    return [(f"chunk {c['chunk_id']} ", f.header_length + c["payload_offset"], c["stored_size"],
             c["checksum_type"], c["checksum"])
            for c in info.chunks if c["checksum_type"] != 0]


def _check_digest(f: ZarkFile, name: str, label: str, start: int, length: int, kind: int,
                  field: bytes) -> None:
    end = start + length
    try:
        if kind == _CRC32:
            expected = field[:4]
            actual = struct.pack("<I", cpp.payload_crc32_fd(f._fd, f.path, start, end))
        elif kind == _SHA256:
            expected, actual = field, cpp.payload_sha256_fd(f._fd, f.path, start, end)
        else:
            raise ZarkError(f"{f.path}: tensor {name}: {label}unknown checksum kind {kind}")
    except RuntimeError as e:
        raise wrap(e, f.path, name) from e
    if actual != expected:
        kind_name = "CRC-32" if kind == _CRC32 else "SHA-256"
        raise ZarkError(f"{f.path}: tensor {name}: {label}{kind_name} checksum mismatch "
                        f"over the stored bytes")
