"""ZARK containers read from S3-compatible object storage.

Opening takes the header from ranged GETs (a first block and the tail, grown
until the parse has every byte it needs); from then on an S3ZarkFile is a
ZarkFile whose byte source is the object pinned to the ETag seen at open
(every GET carries it as If-Match, so a replaced object fails the read
instead of mixing old and new bytes). Its loads are ZarkFile's, which read
a source without a descriptor through fetched.py.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .. import _native
from .._errors import ZarkError, wrap
from ..format.records import Record
from ..sources.s3 import PinnedObject, S3Options
from .container import ZarkFile

# The first GET of a header; the parse asks for more when the directories
# run past it.
_FIRST_HEADER_BLOCK = 1 << 20
# The tail GET: the overlay trailer and, usually, its body.
_TAIL_BLOCK = 64 << 10


@dataclass(frozen=True)
class _Block:
    offset: int
    data: np.ndarray


class _RecordIndex:
    """The tensor directory of a parsed description, answering the look-ups
    ZarkFile makes of its native index."""

    def __init__(self, records: Iterable[tuple]):
        self._records = list(records)
        self._names = [Record.of(r).name for r in self._records]
        self._positions = {name: i for i, name in enumerate(self._names)}

    def names(self) -> list[str]:
        return list(self._names)

    def find(self, name: object) -> int:
        return self._positions.get(name, -1) if isinstance(name, str) else -1

    def record(self, position: int) -> tuple:
        return self._records[position]

    def __len__(self) -> int:
        return len(self._records)


class S3ZarkFile(ZarkFile):
    """An open ZARK container in object storage, read as of the ETag seen at open.

    Offers the reading side of :class:`zarkload.ZarkFile` (keys, info, get,
    load, metadata and the directory properties, which it inherits) over
    ranged GETs instead of a descriptor.
    """

    def __init__(self, url: str, storage_options: Mapping[str, Any] | None = None):
        self.path = url
        self.options = S3Options.resolve(storage_options)
        # Nothing local: every byte comes from the pinned object, which has
        # no descriptor, so the loads read it by ranged GETs.
        self._object = PinnedObject(url, self.options)
        try:
            description = self._parse()
        except BaseException:
            self._object.close()
            raise
        self._attach(self._object, description, _RecordIndex(description["tensor_records"]))

    @property
    def etag(self) -> str:
        return self._object.etag

    # -- header --
    def _parse(self) -> dict[str, Any]:
        size = self._object.size
        head_len = min(size, _FIRST_HEADER_BLOCK)
        tail_len = min(size - head_len, _TAIL_BLOCK)
        head = np.empty(head_len, dtype=np.uint8)
        tail = np.empty(tail_len, dtype=np.uint8)
        self._object.read_ranges([(0, memoryview(head)), (size - tail_len, memoryview(tail))])
        blocks = [_Block(0, head)] + ([_Block(size - tail_len, tail)] if tail_len else [])
        fetched = head_len + tail_len
        while True:
            try:
                description, offset, length = _native.parse_metadata_blocks(
                    [(b.offset, b.data.ctypes.data, b.data.size) for b in blocks], size,
                    self.path)
            except RuntimeError as e:
                raise wrap(e, self.path) from e
            if description is not None:
                return description
            head = blocks[0].data
            if offset <= head.size:
                # The directories run on: grow the head to at least twice its size.
                new_len = min(size, max(offset + length, 2 * head.size))
                grown = np.empty(new_len, dtype=np.uint8)
                grown[:head.size] = head
                more = new_len - head.size
                if fetched + more > self.options.max_header_bytes:
                    raise self._too_large()
                self._object.read_ranges([(head.size, memoryview(grown[head.size:]))])
                blocks[0] = _Block(0, grown)
                fetched += more
            else:
                if fetched + length > self.options.max_header_bytes:
                    raise self._too_large()
                blocks.append(_Block(offset, self._object.fetch(offset, length)))
                fetched += length

    def _too_large(self) -> ZarkError:
        return ZarkError(f"{self.path}: header and overlay exceed "
                         f"{self.options.max_header_bytes} bytes (storage option max_header_bytes)")

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} tensors"
        return f"<zarkload.S3ZarkFile {self.path!r} ({state})>"
