"""A local file as a byte source: reads go straight to its descriptor."""

from __future__ import annotations

import os

from .._errors import ZarkError
from . import ByteSource


class FileSource:
    """A regular file open at `fd`, which this object owns and closes."""

    def __init__(self, fd: int, name: str, size: int):
        self._fd = fd
        self._name = name
        self._size = size

    @property
    def name(self) -> str:
        return self._name

    @property
    def size(self) -> int:
        return self._size

    @property
    def fd(self) -> int:
        return self._fd

    def read_into(self, offset: int, view: memoryview) -> None:
        done = 0
        while done < len(view):
            got = os.preadv(self._fd, [view[done:]], offset + done)
            if got <= 0:
                raise ZarkError(f"{self._name}: read {done} of {len(view)} bytes at offset "
                                f"{offset}: the file ends early")
            done += got

    def close(self) -> None:
        os.close(self._fd)


def descriptor(source: ByteSource) -> int:
    """The descriptor of a local file's source, for the paths only a local
    file takes; a source without one is refused."""
    if source.fd is None:
        raise ZarkError(f"{source.name}: not a local file")
    return source.fd
