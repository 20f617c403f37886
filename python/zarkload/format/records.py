"""The records the container parse returns, as named types.

The native parse hands each tensor's directory entry over as a plain tuple
(the fastest thing to build by the million); `Record.of` names its fields once,
where it enters Python, and everything past that reads fields by name.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable
import dataclasses
from dataclasses import dataclass
from typing import Any, NamedTuple

from .constants import CHECKSUM_NAMES, CHUNKED, CODEC_NAMES, COMPRESSED


class Chunk(NamedTuple):
    """One stored chunk of a chunked tensor."""

    tensor_id: int
    chunk_id: int
    logical_offset: int
    logical_size: int
    payload_offset: int
    stored_size: int
    codec: int
    flags: int
    checksum_type: int
    checksum: bytes


CHUNK_KEYS = Chunk._fields
# The checksum field of a payload without a checksum.
_NO_CHECKSUM = bytes(32)


class Record(NamedTuple):
    """One tensor's entry in a container's tensor directory."""

    name: str
    id: int
    dtype: str
    shape: Any  # a list or tuple of ints, as parsed
    payload_offset: int
    logical_nbytes: int
    stored_nbytes: int
    flags: int
    codec: int
    shuffle_elem_size: int
    checksum_type: int
    checksum: bytes
    storage_format: str
    chunks: Any  # a sequence of chunk tuples, fields as in Chunk

    @classmethod
    def of(cls, fields: tuple) -> Record:
        return cls._make(fields)

    def chunk_records(self) -> list[Chunk]:
        return [Chunk._make(c) for c in self.chunks]


# A full load wraps every record of the directory, so the wrapping runs in C:
# no Python frame per record, and no length check (the parse always hands
# over every field).
_wrap_record = functools.partial(tuple.__new__, Record)


def records_of(fields: Iterable[tuple]) -> list[Record]:
    """Many records at once, as fast as they can be named."""
    return list(map(_wrap_record, fields))


@dataclass(frozen=True)
class TensorInfo:
    """How one tensor of a container is described and stored."""

    name: str
    id: int
    dtype: str
    shape: tuple[int, ...]
    payload_offset: int
    logical_nbytes: int
    stored_nbytes: int
    flags: int
    codec: int
    shuffle_elem_size: int
    checksum_type: int
    checksum: bytes
    storage_format: str
    chunks: tuple[dict[str, Any], ...]

    @property
    def compression(self) -> str | None:
        """"zstd" for a compressed payload, None for stored bytes taken as they are."""
        if self.storage_format == CHUNKED:
            kinds = {c["codec"] for c in self.chunks if c["flags"] & COMPRESSED}
            return "zstd" if kinds else None
        return CODEC_NAMES.get(self.codec, f"codec {self.codec}") if self.flags & COMPRESSED \
            else None

    @property
    def checksum_kind(self) -> str | None:
        """"crc32" or "sha256" for the checksum over the stored bytes, None
        without one. A chunked tensor's chunks carry their own: the kind they
        carry, with "on 3 of 4 chunks" when only some do."""
        if self.storage_format != CHUNKED or not self.chunks:
            return CHECKSUM_NAMES.get(self.checksum_type, f"kind {self.checksum_type}")
        kinds = [CHECKSUM_NAMES.get(c["checksum_type"], f"kind {c['checksum_type']}")
                 for c in self.chunks]
        carried = sorted({k for k in kinds if k is not None})
        if not carried:
            return None
        covered = len(kinds) - kinds.count(None)
        text = "+".join(carried)
        return text if covered == len(kinds) else f"{text} on {covered} of {len(kinds)} chunks"

    @property
    def is_raw(self) -> bool:
        """True when the stored bytes are the tensor's bytes, readable straight into place."""
        return (self.storage_format != CHUNKED and self.flags == 0 and self.codec == 0
                and self.checksum_type == 0 and self.stored_nbytes == self.logical_nbytes)

    def without_checksums(self) -> TensorInfo:
        """This tensor as a load that checks no checksum sees it: no checksum
        on the payload or on any chunk."""
        if not self.checksum_type and not any(c["checksum_type"] for c in self.chunks):
            return self
        return dataclasses.replace(
            self, checksum_type=0, checksum=_NO_CHECKSUM,
            chunks=tuple({**c, "checksum_type": 0, "checksum": _NO_CHECKSUM}
                         for c in self.chunks))

    @property
    def load_path(self) -> str:
        if self.storage_format == CHUNKED:
            return "chunked decoder"
        return "reader" if self.is_raw else "decoder"

    @classmethod
    def from_record(cls, record: Record) -> TensorInfo:
        # The fields are the record's, in its order (a test holds the two
        # lists equal); only the shape and the chunks change form.
        return cls(*record._replace(
            shape=tuple(record.shape),
            chunks=tuple(c._asdict() for c in record.chunk_records())))
