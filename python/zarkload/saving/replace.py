"""Replacing a file only by a complete, checked one.

Every file the package writes for a caller (containers, KV-cache files, unpacked
archives) is written into a *partial file* beside its destination and renamed
over the destination only after the caller's check of the finished bytes
passed. The destination therefore holds either its old contents or the new
ones, whole, never a mix, and a failed or killed write never touches it.

Partial files are named::

    .<first 24 characters of the destination's name>~<8 hex>~<8 hex>.zkpart

The first hex group identifies the destination's full name, the second is
random. While a partial file is being written its writer holds an exclusive
`flock` on it; the lock goes away when the writer's process ends, however it
ends. A partial file whose lock is free is therefore stale: `clean_stale`
removes such files, and every replacement first removes the stale partial
files of its own destination. Scratch files (payloads staged before the
container is assembled) have no name at all where the file system allows it,
so that nothing of them outlives the process.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import os
import re
import secrets
import stat
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from .._errors import ZarkError, wrap
from ..common.files import refuse_directory_name, require_regular

PARTIAL_SUFFIX = ".zkpart"
# How much of the destination's name its partial file repeats: enough to tell
# at a glance which file it belongs to, short enough that a destination whose
# name is at the file system's limit still gets a partial file.
_NAME_PREFIX = 24
_PARTIAL_NAME = re.compile(r"\.(.+)~([0-9a-f]{8})~[0-9a-f]{8}" + re.escape(PARTIAL_SUFFIX),
                           re.S)
# Files are created with these permission bits before the umask, as the
# native writers create theirs.
_NEW_FILE_MODE = 0o644


def _name_tag(name: str) -> str:
    return hashlib.sha256(os.fsencode(name)).hexdigest()[:8]


def partial_prefix(name: str) -> str:
    """The part of a partial file's name shared by every partial file of `name`."""
    return f".{name[:_NAME_PREFIX]}~{_name_tag(name)}~"


def is_partial_name(name: str, siblings: Iterable[str] = ()) -> bool:
    """True for a name this module can have given a partial file: its name
    part and tag are what partial_prefix makes of some destination name.

    A name part shorter than _NAME_PREFIX characters is the whole destination
    name, so the tag is checked against it. One of exactly that length may be
    cut from a longer name, which is looked for among `siblings` (the other
    names in the directory); without it the name is not known to be ours.
    """
    match = _PARTIAL_NAME.fullmatch(name)
    if match is None:
        return False
    part, tag = match.groups()
    if partial_prefix(part) == f".{part}~{tag}~":
        return True
    return len(part) == _NAME_PREFIX and any(
        s.startswith(part) and _name_tag(s) == tag for s in siblings)


def partial_names(directory: str, name: str | None = None) -> list[str]:
    """The names in `directory` of partial files this module can have written
    (only those of the file called `name`, when given). Raises OSError when
    the directory cannot be listed."""
    entries = os.listdir(directory)
    prefix = partial_prefix(name) if name is not None else "."
    siblings = entries if name is None else (name,)
    return [e for e in entries if e.startswith(prefix) and is_partial_name(e, siblings)]


@dataclass
class Partial:
    """A partial file being written for `target`.

    `path` is the name to hand to a writer, which may open it (also with
    truncation) as often as it likes; `fd` is this module's own descriptor on
    the same file, which holds the lock.
    """

    target: str
    destination: str
    path: str
    fd: int

    def failed(self, error: BaseException, text: str | None = None) -> ZarkError:
        """The error to raise when filling the partial file failed with
        `error` (whose message may be given reworded as `text`)."""
        text = (str(error) if text is None else text).replace(self.path, self.target)
        kind, errno = ((type(error), error.errno) if isinstance(error, ZarkError)
                       else (ZarkError, None))
        return kind(f"{wrap(RuntimeError(text), self.target)} "
                    f"({self.target} was left unchanged)", errno=errno)


def parses(what: str, parse: Callable[[int, str, int], dict[str, Any]],
           holds: Callable[[dict[str, Any]], bool]) -> Callable[[Partial], None]:
    """A check for `replacing`: the partial file parses with the native
    `parse(fd, path, size)` and its result `holds` what was written."""
    def check(partial: Partial) -> None:
        try:
            found = parse(partial.fd, partial.path, os.fstat(partial.fd).st_size)
        except (RuntimeError, ValueError) as e:
            text = str(e).replace(partial.path + ": ", "").replace(partial.path, partial.target)
            raise ZarkError(f"{partial.target}: the new {what} does not parse ({text}); "
                            f"{partial.target} was left unchanged") from e
        if not holds(found):
            raise ZarkError(f"{partial.target}: the new {what} does not hold what was "
                            f"written; {partial.target} was left unchanged")
    return check


def _os_error(e: OSError, target: str) -> OSError:
    """`e` again, naming the caller's path instead of one of ours."""
    return type(e)(e.errno, e.strerror, target)


def resolve_destination(target: str, *, follow_symlinks: bool = True
                        ) -> tuple[str, os.stat_result | None]:
    """The file that writing `target` replaces and its status (None when it
    does not exist yet, or is a link that the write replaces).

    A symlink at `target` is followed when the caller named it (the link
    stays a link, and the file it leads to is replaced); with
    `follow_symlinks=False`, for names a writer chooses inside a directory,
    only the directories above the name are resolved and the link itself is
    replaced, never what it leads to.

    Raises an OSError naming `target` when the destination is not a regular
    file or its directory is missing, or `target` ends in a separator (which
    realpath would drop, putting a file where a directory was meant).
    """
    refuse_directory_name(target)
    if follow_symlinks:
        destination = os.path.realpath(target)
    else:
        head, name = os.path.split(os.path.abspath(target))
        destination = os.path.join(os.path.realpath(head), name)
    try:
        st = os.stat(destination, follow_symlinks=follow_symlinks)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise _os_error(e, target) from None
    if st is not None and stat.S_ISLNK(st.st_mode):
        st = None  # nothing of where the link leads is kept
    if st is not None:
        require_regular(st.st_mode, target)
    directory = os.path.dirname(destination)
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), target)
    return destination, st


def create_locked(directory: str, prefix: str) -> tuple[str, int]:
    """Creates a new partial file and takes its lock; returns its path and descriptor."""
    while True:
        path = os.path.join(directory, f"{prefix}{secrets.token_hex(4)}{PARTIAL_SUFFIX}")
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     _NEW_FILE_MODE)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            # A cleaner may have taken the lock between our create and our
            # flock, and removed the file as stale; then start again.
            if os.stat(path, follow_symlinks=False).st_ino == os.fstat(fd).st_ino:
                return path, fd
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(fd)
            with contextlib.suppress(OSError):
                os.unlink(path)
            raise
        os.close(fd)


def clean_stale(directory: str, name: str | None = None, *, unlisted_ok: bool = True
                ) -> list[str]:
    """Removes the stale partial files in `directory` (only those of the file
    called `name` when given) and returns their paths.

    A file is removed only when its name is one this module can have given a
    partial file (is_partial_name), it is a regular file owned by this user,
    and no process holds its lock. A directory that cannot be listed has
    nothing removed, or raises the OSError unless `unlisted_ok`.
    """
    try:
        entries = partial_names(directory, name)
    except OSError:
        if unlisted_ok:
            return []
        raise
    removed = []
    for entry in entries:
        path = os.path.join(directory, entry)
        if _remove_if_stale(path):
            removed.append(path)
    return removed


def _remove_if_stale(path: str) -> bool:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False  # its writer is alive
        if os.stat(path, follow_symlinks=False).st_ino != st.st_ino:
            return False
        os.unlink(path)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _keep_owner_and_mode(fd: int, st: os.stat_result | None) -> None:
    """Gives the new file the replaced file's owner (when permitted) and mode."""
    if st is None:
        return
    if (st.st_uid, st.st_gid) != (os.geteuid(), os.getegid()):
        try:
            os.fchown(fd, st.st_uid, st.st_gid)
        except PermissionError:
            with contextlib.suppress(PermissionError):
                os.fchown(fd, -1, st.st_gid)
    # After the owner: a change of owner clears the set-id bits.
    os.fchmod(fd, stat.S_IMODE(st.st_mode))


def fsync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def replacing(target: str, validate: Callable[[Partial], object] | None = None, *,
              follow_symlinks: bool = True) -> Iterator[Partial]:
    """Hands out a partial file for `target` and, when the block ends without
    an exception, replaces the destination with it (a symlink at `target`
    is followed unless `follow_symlinks` is false: see resolve_destination).

    Before the rename, `validate(partial)` checks the finished file (it raises
    to refuse it), the replaced file's mode (and owner, when permitted) is
    given to the new one, and the new file and then its directory are flushed
    to disk. On any failure the partial file is removed and the destination is
    left as it was.
    """
    destination, st = resolve_destination(target, follow_symlinks=follow_symlinks)
    directory, name = os.path.split(destination)
    clean_stale(directory, name)
    try:
        path, fd = create_locked(directory, partial_prefix(name))
    except OSError as e:
        raise _os_error(e, target) from None
    try:
        if st is not None:
            # Until the rename, nobody gets more access than the old file gave.
            os.fchmod(fd, stat.S_IMODE(st.st_mode) & 0o777)
        partial = Partial(target, destination, path, fd)
        yield partial
        if validate is not None:
            validate(partial)
        if os.fstat(fd).st_ino != os.stat(path, follow_symlinks=False).st_ino:
            raise OSError(errno.ESTALE, "partial file was replaced while writing", target)
        _keep_owner_and_mode(fd, st)
        os.fsync(fd)
        os.replace(path, destination)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(path)
        raise
    finally:
        os.close(fd)
    try:
        fsync_directory(directory)
    except OSError as e:
        if e.errno != errno.EINVAL:  # file systems that cannot flush a directory
            raise type(e)(e.errno, f"{target} was replaced, but flushing its directory "
                                   f"failed: {e.strerror}") from None


class Scratch:
    """A file for staging bytes beside a destination, removed when closed.

    Where the file system allows, it has no name at all (`path` then reaches
    it through this process's descriptor table), so even a killed process
    leaves nothing behind; otherwise it is a locked partial file.
    """

    def __init__(self, directory: str, name: str, *, unnamed: bool = True):
        self.named: str | None = None
        if unnamed and self._open_unnamed(directory):
            return
        self.named, self.fd = create_locked(directory, partial_prefix(name))
        self.path = self.named

    def _open_unnamed(self, directory: str) -> bool:
        try:
            self.fd = os.open(directory, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, _NEW_FILE_MODE)
        except (OSError, AttributeError):  # no such files on this file system
            return False
        self.path = f"/proc/self/fd/{self.fd}"
        if os.path.exists(self.path):
            return True
        os.close(self.fd)
        return False

    def close(self) -> None:
        if self.fd < 0:
            return
        if self.named is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.named)
        os.close(self.fd)
        self.fd = -1

    def __enter__(self) -> Scratch:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
