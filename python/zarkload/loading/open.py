"""Opening and loading what a caller names: a container file or s3:// object,
a sharded model by its index or directory, or a container's bytes."""

from __future__ import annotations

import contextlib
import functools
import os
from collections.abc import Iterable, Mapping
from typing import IO, Any, overload

import numpy as np

from ..common.files import fspath, is_s3_url
from ..sources.memory import is_bytes, is_reader, memory_file
from . import distributed as _distributed
from .container import ZarkFile, mmap_flag
from .device import DeviceLike, DeviceTensor, HostDevice
from .s3 import S3ZarkFile
from .sharded import ShardedFile, resolve


def local_files(f: ZarkFile | ShardedFile) -> list[tuple[str, os.stat_result]]:
    """The local files the open model `f` reads (its containers, and a
    sharded model's index), each with its status; none of object storage."""
    found = []
    if isinstance(f, ShardedFile) and not is_s3_url(f.path):
        with contextlib.suppress(OSError):  # read already; gone since is no harm
            found.append((f.path, os.stat(f.path)))
    for container in f.shards if isinstance(f, ShardedFile) else [f]:
        with container.lease() as source:
            if source.fd is not None:
                found.append((container.path, os.fstat(source.fd)))
    return found


def open_data(source: Any) -> ZarkFile:
    """A ZarkFile over the bytes of `source` (bytes-like or a binary file object)."""
    fd, label = memory_file(source)
    return ZarkFile.from_descriptor(fd, label)


def open_container(path: str | bytes | os.PathLike, *,
                   storage_options: Mapping[str, Any] | None = None, mmap: bool = False) -> ZarkFile:
    """Opens a ZARK container for reading: a file, or an s3://bucket/key URL
    (reached with the AWS environment settings and `storage_options`). With
    `mmap=True` its get and load return views of a mapping of the file for
    raw tensors (see ZarkFile.load)."""
    if is_s3_url(path):
        if mmap_flag(mmap):
            raise ValueError(f"{path}: mmap=True needs a local file; an s3:// object is "
                             "fetched into memory (leave mmap out, or download the file)")
        return S3ZarkFile(path, storage_options)
    return ZarkFile(path, mmap=mmap)


@overload
def load_container(path: str | bytes | os.PathLike,  # type: ignore[overload-overlap]
         names: Iterable[str] | None = None, *, device: HostDevice = "cpu",
         threads: int | None = None, storage_options: Mapping[str, Any] | None = None,
         mmap: bool = False, verify: bool = True) -> dict[str, np.ndarray]: ...
@overload
def load_container(path: str | bytes | os.PathLike, names: Iterable[str] | None = None, *,
         device: DeviceLike, threads: int | None = None,
         storage_options: Mapping[str, Any] | None = None, mmap: bool = False,
         verify: bool = True) -> dict[str, DeviceTensor]: ...

def load_container(path: str | bytes | os.PathLike, names: Iterable[str] | None = None, *,
         device: DeviceLike = "cpu", threads: int | None = None,
         storage_options: Mapping[str, Any] | None = None, mmap: bool = False,
         verify: bool = True) -> dict[str, np.ndarray] | dict[str, DeviceTensor]:
    """Loads tensors of a ZARK container (file or s3:// URL) into new arrays
    (or, with a GPU `device`, into device memory as DeviceTensor objects).
    `mmap=True` makes raw tensors read-only views of a mapping of the file;
    `verify=False` then skips their checksums, and those of every tensor of
    a device load (see ZarkFile.load)."""
    with open_container(path, storage_options=storage_options, mmap=mmap) as f:
        return f.load(names, device=device, threads=threads, mmap=mmap, verify=verify)


# A container's bytes or a binary file object take no options; bytes may also
# be a path, as str is.
@overload
def open(path: bytearray | memoryview | IO[bytes]) -> ZarkFile: ...  # noqa: A001
@overload
def open(path: str | bytes | os.PathLike, *,  # noqa: A001
         storage_options: Mapping[str, Any] | None = None,
         mmap: bool = False) -> ZarkFile | ShardedFile: ...

def open(path: str | os.PathLike | Any, **options: Any) -> ZarkFile | ShardedFile:  # noqa: A001
    """Opens a ZARK container, or a sharded model by its index or directory
    (a directory holding "model.zark" and no index opens that container);
    either may be in object storage (s3:// URLs take `storage_options`). A
    container's bytes (bytes, bytearray, memoryview) or a binary file object
    are read as a container too."""
    if is_bytes(path) or is_reader(path):
        if options:
            raise TypeError(f"options {sorted(options)} apply only to paths and URLs")
        return open_data(path)
    path, sharded = resolve(path)
    return ShardedFile(path, **options) if sharded else open_container(path, **options)


# What load reads: a path or URL, a container's bytes or a binary file object.
_Source = str | bytes | os.PathLike | bytearray | memoryview | IO[bytes]


# "cpu" is also a DeviceLike, so the overloads overlap; the first wins.
@overload
def load(path: _Source,  # type: ignore[overload-overlap]
         names: Iterable[str] | str | None = None, *, device: HostDevice = "cpu",
         threads: int | None = None, storage_options: Mapping[str, Any] | None = None,
         mmap: bool = False, verify: bool = True) -> dict[str, np.ndarray]: ...
@overload
def load(path: _Source,
         names: Iterable[str] | str | None = None, *, device: DeviceLike,
         threads: int | None = None, storage_options: Mapping[str, Any] | None = None,
         mmap: bool = False, verify: bool = True) -> dict[str, DeviceTensor]: ...

def load(path: str | os.PathLike | Any, names: Iterable[str] | str | None = None,
         **options: Any) -> dict[str, np.ndarray] | dict[str, DeviceTensor]:
    """Loads tensors of a ZARK container or a sharded model into new arrays
    (with `mmap=True`, raw tensors as views of each container's mapping).

    `path` may also be a container's bytes or a binary file object; `names`
    one name or several."""
    if isinstance(names, str):
        names = [names]
    if is_bytes(path) or is_reader(path):
        if "storage_options" in options:
            raise TypeError("storage_options apply only to s3:// URLs")
        with open_data(path) as f:
            return f.load(names, **options)
    path, sharded = resolve(path)
    if options.get("process_group") is not None or options.get("split") is not None:
        opening = {"storage_options": options.pop("storage_options")} \
            if "storage_options" in options else {}
        return _distributed.load_path_arrays(functools.partial(open, path, **opening),
                                             fspath(path), names, **options)
    if not sharded:
        return load_container(path, names, **options)
    with ShardedFile(path, storage_options=options.pop("storage_options", None),
                     mmap=options.get("mmap", False)) as f:
        return f.load(names, **options)


def loads(data: bytes | bytearray | memoryview, names: Any = None, **options: Any) -> Any:
    """The tensors of the container whose bytes are `data` (see zarkload.load)."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"loads() takes a container's bytes, not {type(data).__name__}; "
                        "zarkload.load() takes paths and file objects")
    with open_data(data) as f:
        return f.load([names] if isinstance(names, str) else names, **options)
