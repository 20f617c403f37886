"""Containers held in memory or behind a binary file object.

`zarkload.load(data)` and `zarkload.open(data)` take the container's bytes
(bytes, bytearray, memoryview; see is_bytes for bytes that name a path) or a
binary file object read from its current position, and `zarkload.save(tensors,
fileobj)` writes to a binary file object. The readers and the writer work on
files, so the bytes pass through one: here an anonymous memory file for
reading (no name, gone with its last descriptor); the writer's scratch file
is saving.memory's.
"""

from __future__ import annotations

import os
from typing import IO, TYPE_CHECKING, Any

if TYPE_CHECKING:
    from typing_extensions import TypeIs  # in typing from Python 3.13

BLOCK = 8 << 20


def is_bytes(source: object) -> bool:
    """Whether `source` is a container's bytes rather than a path. A bytes
    object names a path, as it always has, unless it begins with the
    container magic "ZARK" or holds a NUL byte, which no path can."""
    if isinstance(source, (bytearray, memoryview)):
        return True
    return isinstance(source, bytes) and (source.startswith(b"ZARK") or b"\0" in source)


def is_reader(source: object) -> bool:
    """A binary file object open for reading (not a path)."""
    return not isinstance(source, (str, bytes, os.PathLike)) and callable(
        getattr(source, "read", None))


def is_writer(target: object) -> TypeIs[IO[bytes]]:
    """A binary file object open for writing (not a path)."""
    return not isinstance(target, (str, bytes, os.PathLike)) and callable(
        getattr(target, "write", None))


def write_all(fd: int, data: memoryview) -> None:
    while len(data):
        n = os.write(fd, data[:BLOCK])
        data = data[n:]


def memory_file(source: Any) -> tuple[int, str]:
    """An anonymous memory file holding the bytes of `source` (bytes-like or a
    binary file object), and the name errors give it."""
    label = getattr(source, "name", None) if is_reader(source) else None
    label = label if isinstance(label, str) else f"<{type(source).__name__}>"
    fd = os.memfd_create("zarkload", os.MFD_CLOEXEC)
    try:
        if is_bytes(source):
            write_all(fd, memoryview(source).cast("B"))
        else:
            while True:
                block = source.read(BLOCK)
                if not isinstance(block, (bytes, bytearray)):
                    raise TypeError(f"{label}: the file object must be opened in binary "
                                    f"mode (read() gave {type(block).__name__})")
                if not block:
                    break
                write_all(fd, memoryview(block))
    except BaseException:
        os.close(fd)
        raise
    return fd, label
