"""What identifies the model a rank of a group load is about to read.

The ranks of a process group each open the model themselves, perhaps on
different machines from copies made separately, and a save may replace the
model between their opens. Before any data moves they compare three things:

- the layout: every tensor's name, dtype, shape and sizes, the split and
  the shares (ranks that disagree here would run collectives of different
  sizes);
- what the files say of their stored bytes, comparable between machines:
  each container's size, its directory checksum and, for an object, the
  ETag it was pinned to; each tensor's offset and its payload and chunk
  checksums;
- which files were opened, comparable only between ranks of one machine:
  each local file's device, inode and modification time.

Two versions of a model of raw tensors without checksums, saved with the
same layout, differ in none of the first two; only ranks on one machine can
tell them apart, by the third.
"""

from __future__ import annotations

import hashlib
import os
import socket
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from ..format.records import TensorInfo
from .interface import OpenContainer

# Changes at every boot of a Linux kernel, so that two machines that happen to
# share a host name are not taken for one.
_BOOT_ID = "/proc/sys/kernel/random/boot_id"


@dataclass(frozen=True)
class Fingerprint:
    """One rank's view of the model, as digests the ranks compare."""

    layout: str
    content: str
    host: str
    boot: str
    files: str


def fingerprint(containers: Sequence[OpenContainer], infos: Mapping[str, TensorInfo],
                layout: object) -> Fingerprint:
    """The fingerprint of a plan over `containers` for the tensors `infos`;
    `layout` is what else the plan decided (the split, the shares)."""
    content = ([(c.size, c.directory_crc32, getattr(c, "etag", None)) for c in containers],
               [(name, i.payload_offset, i.checksum_type, i.checksum,
                 [(c["payload_offset"], c["stored_size"], c["checksum_type"], c["checksum"])
                  for c in i.chunks]) for name, i in infos.items()])
    shapes = [(n, i.dtype, i.shape, i.logical_nbytes, i.stored_nbytes) for n, i in infos.items()]
    return Fingerprint(_digest((shapes, layout)), _digest(content), socket.gethostname(),
                       _boot_id(), _digest([_opened(c) for c in containers]))


def difference(path: str, ranks: Sequence[Fingerprint]) -> str | None:
    """The error every rank raises when the ranks' fingerprints say they see
    different models or files; None when they agree."""
    first = ranks[0]
    for rank, f in enumerate(ranks):
        if f.layout != first.layout:
            return (f"{path}: the ranks of the group see different models (rank {rank} "
                    "differs from rank 0 in its tensors, their sizes or the split)")
    for rank, f in enumerate(ranks):
        if f.content != first.content:
            return (f"{path}: the ranks of the group see different models (rank {rank} "
                    "differs from rank 0 in what identifies the stored bytes: container "
                    "sizes, directory or payload checksums, or object versions; was the "
                    "model replaced while the ranks opened it?)")
    seen: dict[tuple[str, str], int] = {}
    for rank, f in enumerate(ranks):
        other = seen.setdefault((f.host, f.boot), rank)
        if ranks[other].files != f.files:
            return (f"{path}: the ranks of the group see different files (ranks {other} and "
                    f"{rank}, both on host {f.host}, opened different files, or a file changed "
                    "between their opens; give the ranks of a host the same files)")
    return None


def _digest(value: object) -> str:
    return hashlib.sha256(repr(value).encode()).hexdigest()


def _boot_id() -> str:
    try:
        with open(_BOOT_ID) as f:
            return f.read().strip()
    except OSError:
        return ""


def _opened(container: OpenContainer) -> tuple[Any, ...] | None:
    """(device, inode, modification time) of the local file `container`
    reads; None for an object, or bytes handed over in memory, which have
    no file to compare."""
    with container.lease() as source:
        fd = source.fd
        if fd is None:
            return None
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:"):
                return None
        except OSError:
            pass
        st = os.fstat(fd)
    return st.st_dev, st.st_ino, st.st_mtime_ns

