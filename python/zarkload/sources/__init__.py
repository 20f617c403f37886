"""Where container bytes come from: a local file, an S3 object, a buffer in memory.

Every byte source offers the same small interface (ByteSource); the loaders
above it read through that interface and take a local file's descriptor as
a fast path where the native readers can use it. A source without one offers
ranged reads worth running many at once (RangedSource), which the loaders
use in its place.
"""

from __future__ import annotations

from typing import Protocol


class ByteSource(Protocol):
    """A fixed run of bytes readable at any offset."""

    @property
    def name(self) -> str:
        """The path or URL errors name the bytes by."""
        ...

    @property
    def size(self) -> int: ...

    @property
    def fd(self) -> int | None:
        """The descriptor of a local file, for the native readers; None for
        bytes that come from elsewhere."""
        ...

    def read_into(self, offset: int, view: memoryview) -> None:
        """Fills `view` with the bytes at `offset`; fails rather than fill it short."""
        ...

    def close(self) -> None: ...


class RangedSource(ByteSource, Protocol):
    """A byte source read by many concurrent ranged reads (an S3 object)."""

    @property
    def part_size(self) -> int:
        """The size of one read: larger ranges are split into reads of this size."""
        ...

    @property
    def concurrency(self) -> int:
        """How many reads are worth running at once."""
        ...

    def read_ranges(self, ranges: list[tuple[int, memoryview]]) -> None:
        """Fills every (offset, view), the reads running concurrently."""
        ...
