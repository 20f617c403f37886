"""Paths given by callers, and opening the files they name for reading."""

from __future__ import annotations

import errno
import fcntl
import os
import stat


def is_s3_url(path: object) -> bool:
    """s3://bucket/key URLs name objects in object storage, not files."""
    return isinstance(path, str) and path.startswith("s3://")


def fspath(path: str | bytes | os.PathLike) -> str:
    """`path` as a str (bytes are decoded as the file system encodes names).

    The native calls take UTF-8 paths, so a name that is not valid UTF-8 is
    refused here with a clear error.
    """
    text = os.fsdecode(os.fspath(path))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{text!r}: paths must be valid UTF-8") from None
    return text


def names_directory(path: str) -> bool:
    """Whether `path` ends in a separator, and so names a directory whether or
    not one is there (the system would refuse to create a file by that name)."""
    return path.endswith(os.sep) or bool(os.altsep) and path.endswith(os.altsep)


def refuse_directory_name(path: str) -> None:
    """Raises IsADirectoryError when `path` names a directory, for an output
    that is one file."""
    if names_directory(path):
        raise IsADirectoryError(errno.EISDIR, "the path ends in a separator and so names a "
                                "directory, but the output is one file", path)


def open_regular(path: str) -> int:
    """A read-only descriptor on the regular file at `path`.

    The file is opened without blocking and its type checked before anything
    reads it, so that a FIFO or a device gives an error instead of a hang.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        require_regular(os.fstat(fd).st_mode, path)
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    except BaseException:
        os.close(fd)
        raise
    return fd


def check_regular(path: str) -> None:
    """Raises unless `path` names an existing regular file (without opening it)."""
    require_regular(os.stat(path).st_mode, path)


def require_regular(mode: int, path: str) -> None:
    """Raises an OSError naming `path` unless `mode` is that of a regular file."""
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "not a regular file", path)
