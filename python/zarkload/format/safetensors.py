"""Reading and writing the header of a safetensors file.

A safetensors file is an 8-byte little-endian header length N, N bytes of
UTF-8 JSON, then the data area. The JSON maps each tensor name to its dtype,
shape and [begin, end) byte range inside the data area; the optional entry
"__metadata__" maps strings to strings. Tensor bytes are little-endian and
C-ordered, so they can be copied into a container unchanged.

The reader trusts nothing in the header: every range must lie inside the file,
the ranges must tile the data area without gaps or overlaps, and each range's
length must equal what the dtype and shape need. Only the header is read here;
tensor bytes are never touched.
"""

from __future__ import annotations

import json
import math
import os
import struct
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from ..format.dtypes import MAX_RANK
from .._errors import ZarkError
from ..common.files import open_regular, pread_full

METADATA_KEY = "__metadata__"
# Largest header accepted, as safetensors itself refuses larger ones.
MAX_HEADER_BYTES = 100_000_000
_U64_LIMIT = 1 << 64
# Largest file size (off_t); no tensor can hold more bytes than a file can.
_MAX_FILE_BYTES = (1 << 63) - 1

# Bits per element of every dtype safetensors names.
_BITS = {
    "BOOL": 8, "U8": 8, "I8": 8, "F8_E5M2": 8, "F8_E4M3": 8, "F8_E8M0": 8,
    "F8_E4M3FNUZ": 8, "F8_E5M2FNUZ": 8, "I16": 16, "U16": 16, "F16": 16, "BF16": 16,
    "I32": 32, "U32": 32, "F32": 32, "I64": 64, "U64": 64, "F64": 64, "C64": 64,
    "F4": 4, "F6_E2M3": 6, "F6_E3M2": 6,
}
# Dtypes both formats hold, under the same names and with the same bytes.
# F4 packs two values a byte, the first in the low nibble, in both.
SHARED_DTYPES = frozenset({
    "BOOL", "U8", "I8", "F8_E5M2", "F8_E4M3", "F8_E8M0", "I16", "U16", "F16", "BF16",
    "I32", "U32", "F32", "I64", "U64", "F64", "F4",
})


@dataclass(frozen=True)
class Entry:
    """One tensor of a safetensors file: its bytes are [start, end) of the file."""

    name: str
    dtype: str
    shape: tuple[int, ...]
    start: int
    end: int

    @property
    def nbytes(self) -> int:
        return self.end - self.start


@dataclass(frozen=True)
class Header:
    path: str
    entries: tuple[Entry, ...]  # in file order
    metadata: dict[str, str]
    data_start: int


def _fail(path: str, text: str) -> ZarkError:
    return ZarkError(f"{path}: not a valid safetensors file: {text}")


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result: dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"key {key!r} appears twice")
        result[key] = value
    return result


def strict_json(raw: bytes) -> Any:
    """The JSON document in `raw`, refusing bad UTF-8 and repeated keys (which
    readers would resolve differently) with a ValueError."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        # Where, not which byte: the text may be some other file's contents.
        raise ValueError(f"not valid UTF-8 at byte {e.start}") from None
    return json.loads(text, object_pairs_hook=_unique_keys)


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < _U64_LIMIT


def nbytes_for(dtype: str, shape: tuple[int, ...]) -> int | None:
    """Bytes a tensor of `dtype` and `shape` takes, or None when its bits do
    not fill whole bytes (safetensors refuses such a tensor)."""
    bits = math.prod(shape) * _BITS[dtype]
    return bits // 8 if bits % 8 == 0 else None


def _fits_a_file(dtype: str, shape: list[int]) -> bool:
    """True when a tensor of `dtype` and `shape` takes no more bytes than a
    file can hold. The product stops growing as soon as it is too large, so
    hostile shapes cost no big-number arithmetic."""
    if 0 in shape:
        return True
    limit, bits = _MAX_FILE_BYTES * 8, _BITS[dtype]
    for d in shape:
        bits *= d
        if bits > limit:
            return False
    return True


def _entry(path: str, name: str, value: Any, data_start: int) -> Entry:
    where = f"tensor {name!r}"
    if not name:
        raise _fail(path, "a tensor has an empty name")
    if not isinstance(value, dict):
        raise _fail(path, f"{where} is not described by an object")
    if set(value) != {"dtype", "shape", "data_offsets"}:
        raise _fail(path, f"{where} must have exactly the fields dtype, shape and data_offsets, "
                          f"has {sorted(value)}")
    dtype, shape, offsets = value["dtype"], value["shape"], value["data_offsets"]
    if not isinstance(dtype, str) or dtype not in _BITS:
        raise _fail(path, f"{where} has unknown dtype {dtype!r}")
    if not isinstance(shape, list):
        raise _fail(path, f"{where} has a bad shape {_brief(shape)}")
    if len(shape) > MAX_RANK:
        raise _fail(path, f"{where} has {len(shape)} dimensions; at most {MAX_RANK} are "
                          "supported")
    if not all(_is_count(d) for d in shape):
        raise _fail(path, f"{where} has a bad shape {_brief(shape)}")
    if not _fits_a_file(dtype, shape):
        raise _fail(path, f"{where}: {dtype} shape {_brief(shape)} takes more bytes than a "
                          "file can hold")
    if (not isinstance(offsets, list) or len(offsets) != 2
            or not all(_is_count(o) for o in offsets) or offsets[0] > offsets[1]):
        raise _fail(path, f"{where} has bad data_offsets {offsets!r}")
    shape_t = tuple(shape)
    need = nbytes_for(dtype, shape_t)
    if need is None:
        raise _fail(path, f"{where}: {dtype} shape {list(shape_t)} does not fill whole bytes")
    if offsets[1] - offsets[0] != need:
        raise _fail(path, f"{where} holds {offsets[1] - offsets[0]} bytes, but {dtype} shape "
                          f"{list(shape_t)} needs {need}")
    return Entry(name, dtype, shape_t, data_start + offsets[0], data_start + offsets[1])


def _brief(value: Any) -> str:
    """`value` as written in an error: a header's numbers can be thousands of
    digits long."""
    text = json.dumps(value)
    return text if len(text) <= 200 else f"{text[:200]}..."


def _check_tiling(path: str, entries: list[Entry], data_start: int, file_size: int) -> None:
    """The ranges, given in offset order, must cover the data area exactly once."""
    expected = data_start
    for e in entries:
        if e.start != expected:
            kind = "overlaps the tensor before it" if e.start < expected else \
                "leaves a gap before it"
            raise _fail(path, f"tensor {e.name!r} {kind} (data_offsets "
                              f"[{e.start - data_start}, {e.end - data_start}])")
        expected = e.end
    if expected != file_size:
        if expected > file_size:
            raise _fail(path, f"tensor data ends at byte {expected}, past the end of the "
                              f"{file_size}-byte file")
        raise _fail(path, f"{file_size - expected} bytes after the last tensor belong to none")


def looks_like_safetensors(head: bytes) -> bool:
    """Whether a file's first bytes (9 or more) are those of a safetensors
    file: a header length no larger than the limit, then the header's "{"
    (safetensors allows blanks before it)."""
    if len(head) < 9:
        return False
    (length,) = struct.unpack("<Q", head[:8])
    return 2 <= length <= MAX_HEADER_BYTES and head[8:].lstrip(b" ").startswith(b"{")


def read_header(path: str | os.PathLike, fd: int | None = None) -> Header:
    """Reads and checks the header of the safetensors file at `path`, through
    `fd` when given (the descriptor stays open), else opening `path`."""
    path = os.fspath(path)
    if fd is None:
        fd = open_regular(path)
        try:
            return read_header(path, fd)
        finally:
            os.close(fd)
    size = os.fstat(fd).st_size
    prefix = os.pread(fd, 8, 0)
    if len(prefix) < 8:
        raise _fail(path, f"the file has {size} bytes, too short for the header length")
    (length,) = struct.unpack("<Q", prefix)
    # The length is never shown: in a file that is not safetensors it is just
    # the first eight bytes of whatever the file holds.
    if 8 + length > size:
        raise ZarkError(f"{path}: not a safetensors file (it does not start with the "
                        f"length of a header that fits in its {size} bytes)")
    if length > MAX_HEADER_BYTES:
        raise _fail(path, f"the header is larger than the limit of {MAX_HEADER_BYTES} bytes")
    raw = pread_full(fd, length, 8)
    if len(raw) != length:
        raise _fail(path, "the file shrank while its header was read")
    try:
        if not raw.lstrip(b" \t\r\n").startswith(b"{"):
            raise ValueError("the header is not a JSON object")
        doc = strict_json(raw)
    except (ValueError, RecursionError) as e:
        raise _fail(path, f"bad header: {e}") from None
    data_start = 8 + length
    metadata = doc.pop(METADATA_KEY, None)
    if metadata is None:
        metadata = {}
    if not isinstance(metadata, dict) or not all(isinstance(v, str) for v in metadata.values()):
        raise _fail(path, f"{METADATA_KEY} must map strings to strings")
    entries = [_entry(path, name, value, data_start) for name, value in doc.items()]
    entries.sort(key=lambda e: (e.start, e.end))
    _check_tiling(path, entries, data_start, size)
    return Header(path, tuple(entries), metadata, data_start)


def encode_header(tensors: list[tuple[str, str, tuple[int, ...], int]],
                  metadata: Mapping[str, str]) -> tuple[bytes, list[int]]:
    """The header block (length prefix included) for tensors given as
    (name, dtype, shape, nbytes), stored back to back in that order, and each
    tensor's offset in the data area.

    The JSON is padded with blanks to a multiple of 8 bytes, so the data area
    starts aligned, as safetensors' own writer does.
    """
    doc: dict[str, Any] = {}
    if metadata:
        doc[METADATA_KEY] = dict(metadata)
    offsets, offset = [], 0
    for name, dtype, shape, nbytes in tensors:
        doc[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + nbytes]}
        offsets.append(offset)
        offset += nbytes
    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text, offsets
