"""Paths given by callers, and opening the files they name for reading."""

from __future__ import annotations

import errno
import fcntl
import os
import stat
from collections.abc import Iterable
from typing import TypeGuard


def is_s3_url(path: object) -> TypeGuard[str]:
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
    return path.endswith(os.sep) or os.altsep is not None and path.endswith(os.altsep)


def refuse_directory_name(path: str) -> None:
    """Raises IsADirectoryError when `path` names a directory, for an output
    that is one file."""
    if names_directory(path):
        raise IsADirectoryError(errno.EISDIR, "the path ends in a separator and so names a "
                                "directory, but the output is one file", path)


def refuse_same_file(sources: Iterable[tuple[str, os.stat_result]], destination: str) -> None:
    """Raises ValueError when `destination` (links followed, as a write to it
    would follow them) is one of the files `sources` (each a path and its
    status) by device and inode, as cp refuses to copy a file onto itself:
    the write would replace what it reads from."""
    try:
        st = os.stat(destination)
    except (OSError, ValueError):
        return  # nothing there yet, or nothing a write could replace
    for path, source in sources:
        if (source.st_dev, source.st_ino) == (st.st_dev, st.st_ino):
            raise ValueError(f"'{path}' and '{destination}' are the same file")


def open_regular(path: str) -> int:
    """A read-only descriptor on the regular file at `path`.

    The file is opened without blocking and its type checked before anything
    reads it, so that a FIFO or a device gives an error instead of a hang.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ENXIO:  # a socket, or a device without a driver: say which
            require_regular(os.stat(path).st_mode, path)
        raise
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


def pread_full(fd: int, count: int, offset: int = 0) -> bytes:
    """`count` bytes at `offset` of the file open at `fd`, fewer only where
    the file ends."""
    parts, got = [], 0
    while got < count:
        part = os.pread(fd, min(count - got, 16 << 20), offset + got)
        if not part:
            break
        parts.append(part)
        got += len(part)
    return b"".join(parts)


# The repository folders of a Hugging Face cache: <repo>/snapshots/<revision>
# holds links into <repo>/blobs.
_HF_CACHE_REPOS = ("models--", "datasets--", "spaces--")


class ModelDirectory:
    """A directory of model files, opened by name without leaving it.

    A model directory is untrusted input: it often arrives as an archive, and
    an archive can hold symlinks to anywhere. A name is opened only when it
    leads to a regular file inside the directory's tree (links within the tree
    are followed, so are those of a Hugging Face cache snapshot into its
    repository's blobs); a link out of it, a FIFO, a socket, a device or a
    directory is refused before anything reads from it.
    """

    def __init__(self, path: str):
        self.path = path
        flags = os.O_DIRECTORY | os.O_CLOEXEC
        try:
            self._fd, self._listable = os.open(path or ".", os.O_RDONLY | flags), True
        except PermissionError:  # its files may still be opened by name
            self._fd, self._listable = os.open(path or ".", os.O_PATH | flags), False
        try:
            root = self._where(self._fd, path)
        except BaseException:
            os.close(self._fd)
            raise
        self._trees = [root]
        snapshots, revision = os.path.split(root)
        repo, folder = os.path.split(snapshots)
        if folder == "snapshots" and revision and os.path.basename(repo).startswith(
                _HF_CACHE_REPOS):
            self._trees.append(os.path.join(repo, "blobs"))

    @property
    def fd(self) -> int:
        """The directory's descriptor, for calls relative to it."""
        return self._fd

    def names(self) -> list[str]:
        """The names in the directory, sorted."""
        if not self._listable:
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), self.path)
        return sorted(os.listdir(self._fd))

    def open(self, name: str) -> int:
        """A read-only descriptor on the regular file `name` of the directory.

        REQUIRES: `name` is a plain file name (no separator, no dot entry).
        """
        path = os.path.join(self.path, name)
        # A path descriptor neither reads nor blocks, whatever it names: the
        # file is checked through it, then reopened for reading.
        handle = os.open(name, os.O_PATH | os.O_CLOEXEC, dir_fd=self._fd)
        try:
            target = self._where(handle, path)
            if not any(target.startswith(tree.rstrip("/") + "/") for tree in self._trees):
                raise PermissionError(errno.EACCES, f"a link to {target}, outside the model "
                                      f"directory {self._trees[0]}", path)
            require_regular(os.fstat(handle).st_mode, path)
            return os.open(f"/proc/self/fd/{handle}", os.O_RDONLY | os.O_CLOEXEC)
        finally:
            os.close(handle)

    @staticmethod
    def _where(fd: int, path: str) -> str:
        """The absolute path, links resolved, of the file open at `fd`."""
        try:
            return os.readlink(f"/proc/self/fd/{fd}")
        except OSError as e:
            raise OSError(e.errno, "cannot tell where the file is: /proc/self/fd is not "
                          "available", path) from None

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self) -> ModelDirectory:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
