"""Containers held in memory or behind a binary file object.

`zarkload.load(data)` and `zarkload.open(data)` take the container's bytes
(bytes, bytearray, memoryview; see is_bytes for bytes that name a path) or a
binary file object read from its current position; `zarkload.save(tensors, fileobj)` writes to a binary file object and
`zarkload.dumps(tensors)` returns the bytes. The readers and the writer work
on files, so the bytes pass through one: an anonymous memory file for reading
(no name, gone with its last descriptor), a scratch file in the temporary
directory for writing, copied out a block at a time and removed at once.
"""

from __future__ import annotations

import io
import os
import tempfile
from collections.abc import Mapping
from typing import IO, TYPE_CHECKING, Any

if TYPE_CHECKING:
    from typing_extensions import TypeIs  # in typing from Python 3.13

_BLOCK = 8 << 20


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


def _write_all(fd: int, data: memoryview) -> None:
    while len(data):
        n = os.write(fd, data[:_BLOCK])
        data = data[n:]


def open_data(source: Any) -> Any:
    """A ZarkFile over the bytes of `source` (bytes-like or a binary file object)."""
    from ._container import ZarkFile

    label = getattr(source, "name", None) if is_reader(source) else None
    label = label if isinstance(label, str) else f"<{type(source).__name__}>"
    fd = os.memfd_create("zarkload", os.MFD_CLOEXEC)
    try:
        if is_bytes(source):
            _write_all(fd, memoryview(source).cast("B"))
        else:
            while True:
                block = source.read(_BLOCK)
                if not isinstance(block, (bytes, bytearray)):
                    raise TypeError(f"{label}: the file object must be opened in binary "
                                    f"mode (read() gave {type(block).__name__})")
                if not block:
                    break
                _write_all(fd, memoryview(block))
    except BaseException:
        os.close(fd)
        raise
    return ZarkFile.from_descriptor(fd, label)


def save_to(tensors: Mapping[str, Any], target: Any, **options: Any) -> Any:
    """Writes `tensors` as a container to the binary file object `target`
    (from its current position); returns the SaveSummary."""
    from ._container import ZarkFile
    from ._save import plan

    label = getattr(target, "name", None)
    label = label if isinstance(label, str) else f"<{type(target).__name__}>"
    if isinstance(target, io.TextIOBase):
        raise TypeError(f"{label}: the file object must be opened in binary mode")
    container = plan(tensors, **options)
    fd, path = tempfile.mkstemp(prefix=".zarkload-", suffix=".zark")
    try:
        os.close(fd)
        written = container.write(path, sync=False)
        # Parsed back before a byte reaches the caller's file, as a save
        # to a path is.
        with ZarkFile(path) as f:
            if f.keys() != [r["name"] for r in container.records]:
                raise OSError(f"{label}: the container written does not hold what was saved")
            source = f._fd
            offset = 0
            while block := os.pread(source, _BLOCK, offset):
                view = memoryview(block)
                while len(view):
                    n = target.write(view)
                    view = view[len(view) if n is None else n:]
                offset += len(block)
    finally:
        os.unlink(path)
    return container.summary(label, written)


def dumps(tensors: Mapping[str, Any], **options: Any) -> bytes:
    """The container `zarkload.save(tensors, path, **options)` would write, as bytes."""
    from ._save import save

    buffer = io.BytesIO()
    save(tensors, buffer, **options)
    return buffer.getvalue()


def loads(data: bytes | bytearray | memoryview, names: Any = None, **options: Any) -> Any:
    """The tensors of the container whose bytes are `data` (see zarkload.load)."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"loads() takes a container's bytes, not {type(data).__name__}; "
                        "zarkload.load() takes paths and file objects")
    with open_data(data) as f:
        return f.load([names] if isinstance(names, str) else names, **options)
