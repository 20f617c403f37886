"""A small, independent writer of ZARK containers and footer overlays.

Everything is packed by hand with `struct`, so the tests compare the native
parser and writers with a second reading of the layout rather than with
themselves. Builders take explicit values for every field that a test may want
to break; defaults give a well-formed file.
"""

from __future__ import annotations

import ctypes
import dataclasses
import hashlib
import os
import struct
import zlib
from dataclasses import dataclass, field

ZARK_MAGIC = b"ZARK"
DIRECTORY_CRC32_KEY = "zark.directory_crc32"
HEADER_CRC32_KEY = "zark.header_crc32"
OVERLAY_MAGIC = b"ZKOV"
TRAILER_SIZE = 68

# Type codes of typed metadata values.
U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, BOOL, STRING, ARRAY = range(13)
_SCALAR_FORMATS = {U8: "<B", I8: "<b", U16: "<H", I16: "<h", U32: "<I", I32: "<i",
                   U64: "<Q", I64: "<q", F32: "<f", F64: "<d"}

DTYPE_SIZES = {
    "BOOL": 1, "I8": 1, "U8": 1, "F8_E5M2": 1, "F8_E4M3": 1, "F8_E8M0": 1,
    "I16": 2, "U16": 2, "F16": 2, "BF16": 2, "I32": 4, "U32": 4, "F32": 4,
    "I64": 8, "U64": 8, "F64": 8,
}


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def u64(v: int) -> bytes:
    return struct.pack("<Q", v)


def as_bytes(s: str | bytes) -> bytes:
    return s.encode() if isinstance(s, str) else s


def compact(s: str | bytes) -> bytes:
    b = as_bytes(s)
    return u32(len(b)) + b


def logical_nbytes(dtype: str, shape) -> int:
    count = 1
    for d in shape:
        count *= d
    if dtype == "F4":
        return (count + 1) // 2
    return count * DTYPE_SIZES[dtype]


# ---- Typed metadata values --------------------------------------------------

@dataclass(frozen=True)
class Typed:
    """A value with an explicit type code; for arrays, `element` is the
    element code and `value` the list of element payloads (Typed for nested
    arrays)."""
    code: int
    value: object
    element: int | None = None


def payload(code: int, value) -> bytes:
    """The payload of one value of type `code` (no type code in front)."""
    if code in _SCALAR_FORMATS:
        return struct.pack(_SCALAR_FORMATS[code], value)
    if code == BOOL:  # a bool, or an int for the raw byte
        return bytes([int(value)])
    if code == STRING:
        b = as_bytes(value)
        return u64(len(b)) + b
    if code == ARRAY:  # elements are bare payload values, or Typed arrays
        t = value if isinstance(value, Typed) else infer(value)
        return u32(t.element) + u64(len(t.value)) + b"".join(
            payload(t.element, e) for e in t.value)
    raise ValueError(f"no payload for code {code}")


def infer(value) -> Typed:
    """The encoding our writer chooses for a plain Python value."""
    if isinstance(value, Typed):
        return value
    if isinstance(value, str):
        return Typed(STRING, value)
    if isinstance(value, bool):
        return Typed(BOOL, value)
    if isinstance(value, int):
        return Typed(U64 if value > 0xFFFFFFFF else U32, value)
    if isinstance(value, (list, tuple)):
        if not value or isinstance(value[0], str):
            return Typed(ARRAY, list(value), STRING)
        return Typed(ARRAY, [int(v) for v in value], U32)
    raise TypeError(f"no encoding for {value!r}")


def typed_value(value) -> bytes:
    """Type code and payload."""
    t = infer(value)
    return u32(t.code) + payload(t.code, t if t.code == ARRAY else t.value)


def entries(items) -> bytes:
    """Metadata entries from a dict or a list of (key, value) pairs; keys may
    be bytes, values plain Python or Typed."""
    pairs = items.items() if isinstance(items, dict) else items
    out = b""
    for key, value in pairs:
        k = as_bytes(key)
        out += u64(len(k)) + k + typed_value(value)
    return out


# ---- Directory records -------------------------------------------------------

@dataclass
class Tensor:
    """One tensor directory entry. Optional fields left as None are absent
    (their directory flag clear); `dir_flags` overrides the computed flags."""
    name: str | bytes
    dtype: str | bytes = "F32"
    shape: tuple = ()
    payload_offset: int = 0
    storage_format: str | bytes | None = None
    stored_nbytes: int | None = None
    tensor_flags: int | None = None
    codec: int | None = None
    shuffle: int | None = None
    checksum_type: int | None = None
    checksum: bytes = bytes(32)
    dir_flags: int | None = None

    def flags(self) -> int:
        if self.dir_flags is not None:
            return self.dir_flags
        present = [self.storage_format, self.stored_nbytes, self.tensor_flags, self.codec,
                   self.shuffle, self.checksum_type]
        return sum(1 << i for i, v in enumerate(present) if v is not None)

    def encode(self) -> bytes:
        flags = self.flags()
        out = compact(self.name) + u32(flags) + u32(len(self.shape))
        out += b"".join(u64(d) for d in reversed(self.shape))
        out += compact(self.dtype) + u64(self.payload_offset)
        if flags & 1:
            out += compact(self.storage_format or "")
        if flags & 2:
            out += u64(self.stored_nbytes or 0)
        if flags & 4:
            out += u32(self.tensor_flags or 0)
        if flags & 8:
            out += u32(self.codec or 0)
        if flags & 16:
            out += u32(self.shuffle or 0)
        if flags & 32:
            out += u32(self.checksum_type or 0) + self.checksum
        return out


@dataclass
class Chunk:
    tensor_id: int
    chunk_id: int
    logical_offset: int
    logical_size: int
    payload_offset: int
    stored_size: int
    codec: int = 0
    flags: int = 0
    checksum_type: int = 0
    reserved: int = 0
    checksum: bytes = bytes(32)

    def encode(self) -> bytes:
        return struct.pack("<IIQQQQIIII", self.tensor_id, self.chunk_id, self.logical_offset,
                           self.logical_size, self.payload_offset, self.stored_size, self.codec,
                           self.flags, self.checksum_type, self.reserved) + self.checksum

    def as_tuple(self) -> tuple:
        return (self.tensor_id, self.chunk_id, self.logical_offset, self.logical_size,
                self.payload_offset, self.stored_size, self.codec, self.flags,
                self.checksum_type, self.checksum)


SEGMENT_KEYS = ("segment_id", "kind", "priority", "flags", "layer_start", "layer_end",
                "expert_start", "expert_end", "payload_offset", "payload_size",
                "first_tensor_id", "tensor_count", "prefetch_group", "device_hint",
                "cache_policy")


@dataclass
class Segment:
    segment_id: int
    payload_offset: int = 0
    payload_size: int = 0
    first_tensor_id: int = 0
    tensor_count: int = 0
    kind: int = 0
    priority: int = 0
    flags: int = 0
    layer_start: int = 0
    layer_end: int = 0
    expert_start: int = 0
    expert_end: int = 0
    prefetch_group: int = 0
    device_hint: int = 0
    cache_policy: int = 0
    reserved: int = 0

    def encode(self) -> bytes:
        return struct.pack("<8IQQ6I", self.segment_id, self.kind, self.priority, self.flags,
                           self.layer_start, self.layer_end, self.expert_start, self.expert_end,
                           self.payload_offset, self.payload_size, self.first_tensor_id,
                           self.tensor_count, self.prefetch_group, self.device_hint,
                           self.cache_policy, self.reserved)

    def as_dict(self) -> dict:
        return {k: getattr(self, k) for k in SEGMENT_KEYS}


@dataclass
class Expert:
    tensor_id: int
    layer_id: int = 0
    expert_id: int = 0
    expert_role: int = 0
    segment_id: int = 0xFFFFFFFF
    prefetch_group: int = 0
    cache_policy: int = 0
    reserved: int = 0

    def encode(self) -> bytes:
        return struct.pack("<8I", self.tensor_id, self.layer_id, self.expert_id,
                           self.expert_role, self.segment_id, self.prefetch_group,
                           self.cache_policy, self.reserved)

    def as_dict(self, tensor_name: str) -> dict:
        return {"tensor_id": self.tensor_id, "tensor_name": tensor_name,
                "layer_id": self.layer_id, "expert_id": self.expert_id,
                "expert_role": self.expert_role, "segment_id": self.segment_id,
                "prefetch_group": self.prefetch_group, "cache_policy": self.cache_policy}


# ---- Whole containers ---------------------------------------------------------

@dataclass
class Container:
    """A container description. `metadata` is a dict or list of pairs;
    directory count/format keys are added for non-empty directories unless
    `directory_keys` is False. `payload` follows the padding."""
    tensors: list = field(default_factory=list)
    metadata: object = field(default_factory=dict)
    chunks: list = field(default_factory=list)
    segments: list = field(default_factory=list)
    experts: list = field(default_factory=list)
    payload: bytes = b""
    alignment: int = 32
    magic: bytes = ZARK_MAGIC
    version: int = 1
    tensor_count: int | None = None
    directory_keys: bool = True

    def metadata_pairs(self) -> list:
        pairs = list(self.metadata.items() if isinstance(self.metadata, dict) else self.metadata)
        if self.directory_keys:
            for records, count_key, format_key in (
                    (self.chunks, "zark.chunk_directory.count", "zark.chunk_directory.format"),
                    (self.segments, "zark.segment_directory.count",
                     "zark.segment_directory.format"),
                    (self.experts, "zark.moe.expert_table.count",
                     "zark.moe.expert_table.format")):
                if records:
                    pairs += [(count_key, len(records)), (format_key, "v1")]
        return pairs

    def directories(self) -> bytes:
        """The tensor, chunk, segment and MoE directories, as stored."""
        return b"".join(r.encode() for records in (self.tensors, self.chunks, self.segments,
                                                   self.experts) for r in records)

    def head(self) -> bytes:
        """Header, metadata and directories, without padding."""
        pairs = self.metadata_pairs()
        count = len(self.tensors) if self.tensor_count is None else self.tensor_count
        out = self.magic + u32(self.version) + u64(count) + u64(len(pairs))
        out += entries(pairs)
        return out + self.directories()

    def sealed(self, crc: int | None = None) -> Container:
        """This container with a directory checksum (zlib's CRC-32 of the
        directories unless `crc` is given) as its last metadata entry."""
        value = zlib.crc32(self.directories()) if crc is None else crc
        pairs = list(self.metadata.items() if isinstance(self.metadata, dict) else self.metadata)
        return dataclasses.replace(self, metadata=pairs + [(DIRECTORY_CRC32_KEY, Typed(U32, value))])

    def header_sealed(self, crc: int | None = None) -> Container:
        """This container sealed as our writers seal it: the directory count
        and format keys, then the directory checksum, then the header
        checksum (zlib's CRC-32 of every byte from the magic to the end of the
        directories, its own value taken as zero, unless `crc` is given) as
        the last metadata entries."""
        pairs = self.metadata_pairs() + [
            (DIRECTORY_CRC32_KEY, Typed(U32, zlib.crc32(self.directories())))]
        unsealed = dataclasses.replace(self, metadata=pairs + [(HEADER_CRC32_KEY, Typed(U32, 0))],
                                       directory_keys=False)
        value = zlib.crc32(unsealed.head()) if crc is None else crc
        return dataclasses.replace(unsealed,
                                   metadata=pairs + [(HEADER_CRC32_KEY, Typed(U32, value))])

    def header_length(self) -> int:
        n = len(self.head())
        return -(-n // self.alignment) * self.alignment

    def build(self) -> bytes:
        head = self.head()
        return head + bytes(self.header_length() - len(head)) + self.payload


def worked_example() -> bytes:
    """One F32 tensor w of shape [2, 3] at payload offset 0: a 24-byte header,
    a 44-byte entry, padding to 96 and 24 payload bytes."""
    return Container([Tensor("w", "F32", (2, 3))], payload=bytes(range(24))).build()


# ---- Footer overlays ---------------------------------------------------------

def overlay_body(items, count: int | None = None, magic: bytes = OVERLAY_MAGIC,
                 extra: bytes = b"") -> bytes:
    pairs = list(items.items() if isinstance(items, dict) else items)
    return magic + u64(len(pairs) if count is None else count) + entries(pairs) + extra


def trailer(generation: int, overlay_offset: int, overlay_size: int, base_size: int,
            checksum: bytes, magic: bytes = OVERLAY_MAGIC) -> bytes:
    return magic + struct.pack("<QQQQ", generation, overlay_offset, overlay_size,
                               base_size) + checksum


def with_overlay(base: bytes, body: bytes, generation: int = 1, **fields) -> bytes:
    """`base` followed by `body` and a trailer; `fields` override trailer fields
    (generation, overlay_offset, overlay_size, base_size, checksum, magic)."""
    t = dict(generation=generation, overlay_offset=len(base), overlay_size=len(body),
             base_size=len(base), checksum=hashlib.sha256(body).digest())
    t.update(fields)
    return base + body + trailer(**t)


# ---- Calling the parser ------------------------------------------------------

def parse_bytes(data: bytes, path: str = "mem.zark") -> dict:
    """parse_metadata_buffer over a private copy of `data`."""
    import zarkload.cpp as zc
    buf = (ctypes.c_char * max(len(data), 1)).from_buffer_copy(data or b"\0")
    return zc.parse_metadata_buffer(ctypes.addressof(buf), len(data), path)


def parse_file(path, size: int | None = None) -> dict:
    """parse_metadata_fd over the file at `path` (size defaults to its size)."""
    import zarkload.cpp as zc
    fd = os.open(path, os.O_RDONLY)
    try:
        return zc.parse_metadata_fd(fd, str(path), os.path.getsize(path) if size is None else size)
    finally:
        os.close(fd)
