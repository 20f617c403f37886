"""What the loaders need of an open container, whatever its byte source.

ZarkFile (and S3ZarkFile through it) provides this; the device loads, row
slices and segment look-ups are written against it, so they sit below the
container class instead of importing it.
"""

from __future__ import annotations

from contextlib import AbstractContextManager
from typing import Any, Protocol

from ..format.records import Record, TensorInfo
from ..sources import ByteSource


class OpenContainer(Protocol):
    path: str

    @property
    def size(self) -> int: ...

    @property
    def directory_crc32(self) -> int | None: ...

    @property
    def header_length(self) -> int: ...

    @property
    def payload_end(self) -> int: ...

    @property
    def closed(self) -> bool: ...

    @property
    def source(self) -> ByteSource: ...

    @property
    def segments(self) -> list[dict[str, int]]: ...

    @property
    def moe_experts(self) -> list[dict[str, Any]]: ...

    def keys(self) -> list[str]: ...

    def info(self, name: str) -> TensorInfo: ...

    def record(self, name: str) -> Record: ...

    def lease(self) -> AbstractContextManager[ByteSource]: ...

    def get(self, name: str) -> Any: ...
