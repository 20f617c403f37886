"""Writing into a model directory: one writer at a time, and only over files
a writer of this package put there.

A model directory holds files this package did not write: a download,
another tool's output, links into a cache. convert and export choose the
names they write there, so they may replace or remove a file there only when
they can show that they wrote it. Every file a directory writer writes
carries a mark, the extended attribute MARK, holding the file's size and
modification time as it was written. A file whose mark matches its size and
modification time now was written by this package and not changed since; a
file downloaded or copied over it, or changed in place, has no matching
mark. Anything else in the way of a write stops it before anything is
written. On a file system without extended attributes nothing is marked, so
nothing there is ever replaced or removed: each write is refused until the
file in its way is removed.

A writer holds the directory's lock, an exclusive flock on the directory
itself, from before it looks at what is there until its last file is in
place or removed; a second writer fails at once rather than interleave its
renames with the first one's. The lock goes when the writer's process ends,
however it ends.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import stat
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from .replace import Partial, replacing

MARK = "user.zarkload.written"

# Errors of setxattr on a file system, or a file, that keeps no user
# attributes: the file is then left unmarked.
_UNMARKABLE = frozenset({errno.ENOTSUP, errno.EOPNOTSUPP, errno.EPERM, errno.EACCES})
# Errors of flock on a file system that cannot lock a directory (NFS locks
# need a file open for writing): writers there are not kept apart.
_UNLOCKABLE = frozenset({errno.EBADF, errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL})

IN_THE_WAY = ("in the way of the model being written, and not written there by zarkload (or "
              "changed since): remove it or write into another directory")


def _mark_of(st: os.stat_result) -> bytes:
    return f"{st.st_size}:{st.st_mtime_ns}".encode()


class DirectoryWriter:
    """One writer's turn at the directory `path`: holds its lock (use as a
    context manager), tells which of its files this package wrote, and
    writes, marks and removes files by name in it, never through a link."""

    def __init__(self, path: str):
        self.path = path
        self._fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            self._lock()
        except BaseException:
            os.close(self._fd)
            raise

    def _lock(self) -> None:
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise BlockingIOError(errno.EAGAIN, "another zarkload convert or export is writing "
                                  "into this directory; run this one when it has finished",
                                  self.path) from None
        except OSError as e:
            if e.errno not in _UNLOCKABLE:
                raise

    def names(self) -> list[str]:
        """The names in the directory, sorted."""
        return sorted(os.listdir(self._fd))

    def exists(self, name: str) -> bool:
        """Whether anything (a link included) has the name `name` in the directory."""
        try:
            os.stat(name, dir_fd=self._fd, follow_symlinks=False)
        except FileNotFoundError:
            return False
        return True

    def ours(self, name: str) -> bool:
        """Whether `name` is a regular file (not a link) in the directory that
        carries this package's mark, and is unchanged since it was marked."""
        try:
            st = os.stat(name, dir_fd=self._fd, follow_symlinks=False)
            if not stat.S_ISREG(st.st_mode):
                return False
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=self._fd)
        except OSError:
            return False
        try:
            now = os.fstat(fd)
            return now.st_ino == st.st_ino and os.getxattr(fd, MARK) == _mark_of(now)
        except OSError:  # no mark, or none this file system keeps
            return False
        finally:
            os.close(fd)

    def refuse_unless_ours(self, names: Iterable[str]) -> None:
        """Raises FileExistsError naming the first of `names` that is in the
        directory but not a file this package wrote there."""
        for name in names:
            if self.exists(name) and not self.ours(name):
                raise FileExistsError(errno.EEXIST, IN_THE_WAY, os.path.join(self.path, name))

    def read(self, name: str, parse: Callable[[str, int], Any]) -> Any:
        """`parse(path, fd)` of the regular file `name` of the directory,
        opened without following a link; None when it is not there or not
        such a file, or does not parse."""
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=self._fd)
        except OSError:
            return None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            return parse(os.path.join(self.path, name), fd)
        except (OSError, ValueError, RuntimeError):  # ZarkError is a RuntimeError
            return None
        finally:
            os.close(fd)

    @contextlib.contextmanager
    def replacing(self, name: str, validate: Callable[[Partial], object] | None = None
                  ) -> Iterator[Partial]:
        """saving.replace.replacing for the file `name` of the directory: a
        link of that name is replaced itself, never written through, and the
        new file is marked as this package's once the block has written it."""
        with replacing(os.path.join(self.path, name), validate,
                       follow_symlinks=False) as partial:
            yield partial
            mark(partial.fd)

    def retire(self, names: Iterable[str]) -> list[str]:
        """Removes those of `names` that are files this package wrote there
        (see ours), and flushes the directory; returns the paths removed.
        Anything else stays."""
        removed = []
        for name in names:
            if self.ours(name):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(name, dir_fd=self._fd)
                    removed.append(os.path.join(self.path, name))
        if removed:
            try:
                os.fsync(self._fd)
            except OSError as e:
                if e.errno != errno.EINVAL:  # file systems that cannot flush a directory
                    raise
        return removed

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)  # the lock goes with the descriptor
            self._fd = -1

    def __enter__(self) -> DirectoryWriter:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def mark(fd: int) -> None:
    """Marks the complete file open at `fd` as written by this package, as
    it is now (see the module's description)."""
    try:
        os.setxattr(fd, MARK, _mark_of(os.fstat(fd)))
    except OSError as e:
        if e.errno not in _UNMARKABLE:
            raise
