"""Models split over several containers, tied together by a shard index.

The shard index is a small JSON file beside its containers:

    {"format": "zarkload-shards", "version": 1,
     "shards": ["model-00001-of-00002.zark", "model-00002-of-00002.zark"],
     "weight_map": {"embed": "model-00001-of-00002.zark", ...}}

"shards" lists the containers in order, as plain file names in the index's
directory; "weight_map" names the container of every tensor, in tensor order.
Every tensor of every container must appear in "weight_map" exactly under its
own container, so the index and the containers cannot disagree unnoticed.

:class:`ShardedFile` presents the containers as one: the same reading API as a
single container (keys, info, get, load, metadata, context manager).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import errno
import functools
import os
import re
import stat
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, overload

import numpy as np

from .._errors import ZarkError
from ..common.files import ModelDirectory, fspath, is_s3_url, open_regular, pread_full
from ..format.records import TensorInfo
from ..format.safetensors import strict_json
from ..sources.s3 import PinnedObject, S3Options, results, split_url
from ..sources.s3_watch import group
from . import distributed as _distributed
from . import slicing as _slicing
from .container import ZarkFile
from .device import DeviceLike, DeviceTensor, HostDevice
from .s3 import S3ZarkFile

INDEX_FORMAT = "zarkload-shards"
INDEX_VERSION = 1
INDEX_SUFFIX = ".zark.index.json"
# Largest index read; a million tensor names fit in well under this.
MAX_INDEX_BYTES = 256 << 20


def index_document(shards: list[str], weight_map: dict[str, str]) -> dict[str, Any]:
    return {"format": INDEX_FORMAT, "version": INDEX_VERSION, "shards": shards,
            "weight_map": weight_map}


def plain_file_name(name: Any) -> bool:
    """True for a file name that stays in its directory: no separator, no dot entry."""
    return (isinstance(name, str) and name not in ("", ".", "..") and "/" not in name
            and "\0" not in name)


def _index_bytes(path: str, storage_options: Mapping[str, Any] | None,
                 fd: int | None = None) -> bytes:
    """The index's bytes (one more than the limit when it is larger), from a
    file (through `fd` when given) or an s3:// object."""
    if fd is not None:
        return pread_full(fd, MAX_INDEX_BYTES + 1)
    if not is_s3_url(path):
        fd = open_regular(path)
        try:
            return pread_full(fd, MAX_INDEX_BYTES + 1)
        finally:
            os.close(fd)
    index = PinnedObject(path, S3Options.resolve(storage_options))
    try:
        return index.fetch(0, min(index.size, MAX_INDEX_BYTES + 1)).tobytes()
    finally:
        index.close()


def read_index(path: str, storage_options: Mapping[str, Any] | None = None, *,
               fd: int | None = None) -> tuple[list[str], dict[str, str]]:
    """The shard file names and the weight map of the shard index at `path`
    (a file, read through `fd` when given, or an s3:// URL)."""
    def bad(text: str) -> ZarkError:
        return ZarkError(f"{path}: not a valid zarkload shard index: {text}")
    raw = _index_bytes(path, storage_options, fd)
    if len(raw) > MAX_INDEX_BYTES:
        raise bad(f"larger than {MAX_INDEX_BYTES} bytes")
    try:
        doc = strict_json(raw)
    except (ValueError, RecursionError) as e:
        raise bad(str(e)) from None
    if not isinstance(doc, dict) or doc.get("format") != INDEX_FORMAT:
        raise bad(f'"format" must be "{INDEX_FORMAT}"')
    if doc.get("version") != INDEX_VERSION:
        raise bad(f'unsupported version {doc.get("version")!r}')
    shards, weight_map = doc.get("shards"), doc.get("weight_map")
    if not isinstance(shards, list) or not shards or not all(plain_file_name(s) for s in shards):
        raise bad('"shards" must be a non-empty list of file names in the index\'s directory')
    if len(set(shards)) != len(shards):
        raise bad('"shards" names a file twice')
    if not isinstance(weight_map, dict) or not all(
            isinstance(v, str) and v in shards for v in weight_map.values()):
        raise bad('"weight_map" must map each tensor name to one of "shards"')
    return shards, weight_map


def find_index(directory: ModelDirectory) -> str:
    """The name of the one shard index in `directory`."""
    found = [name for name in directory.names() if name.endswith(INDEX_SUFFIX)]
    if not found:
        raise IsADirectoryError(errno.EISDIR, f"a directory without a shard index "
                                f"(*{INDEX_SUFFIX})", directory.path)
    if len(found) > 1:
        raise ZarkError(f"{directory.path}: {len(found)} shard indexes (*{INDEX_SUFFIX}) in "
                        "the directory; name the index file to open")
    return found[0]


# Objects opened at once: each open waits mostly for the round trips of its
# header requests, so a few in flight hide that latency.
_OPENING = 8


def _open_concurrently(locations: list[str], storage_options: Mapping[str, Any] | None
                       ) -> list[ZarkFile]:
    """The containers at `locations` (s3:// URLs), opened a few at a time; on
    a failure every one opened is closed again and the first failure raised."""
    with concurrent.futures.ThreadPoolExecutor(
            max_workers=min(_OPENING, len(locations)),
            thread_name_prefix="zarkload-s3-open") as pool, group().entered() as opening:
        futures = [pool.submit(opening.run, functools.partial(
            S3ZarkFile, u, storage_options)) for u in locations]
        try:
            return results(futures)
        except BaseException:
            for f in futures:
                if not f.cancelled() and f.exception() is None:
                    f.result().close()
            raise


# The containers a converter names for index STEM.zark.index.json.
_SHARD_NAME = re.compile(r"(.+)-(\d{5,})-of-(\d{5,})\.zark", re.S)


def previous_shards(directory: str, index_name: str) -> list[str]:
    """The container names the index `index_name` of `directory` lists now:
    nothing when there is no such index or it does not parse."""
    with contextlib.suppress(OSError, ZarkError), ModelDirectory(directory) as d:
        fd = d.open(index_name)
        try:
            return read_index(os.path.join(directory, index_name), fd=fd)[0]
        finally:
            os.close(fd)
    return []


def remove_shards(directory: str, names: Iterable[str]) -> list[str]:
    """Removes the containers `names` from `directory`; returns the paths removed.

    Only plain names ending in ".zark" that are regular files in the
    directory itself are removed (the name is removed, never what a link
    leads to); anything else is left where it is.
    """
    removed = []
    with ModelDirectory(directory) as d:
        for name in names:
            if not (plain_file_name(name) and name.endswith(".zark")):
                continue
            with contextlib.suppress(OSError):
                if stat.S_ISREG(os.stat(name, dir_fd=d.fd, follow_symlinks=False).st_mode):
                    os.unlink(name, dir_fd=d.fd)
                    removed.append(os.path.join(directory, name))
    return removed


def stale_shards(directory: str) -> list[str]:
    """Containers of a sharded model in `directory` that its index no longer
    lists: named as a conversion names them (STEM-00001-of-00003.zark) for an
    index STEM.zark.index.json there, and written before that index was.

    A conversion renames its containers into place before its index, so the
    containers of one still running are newer than the index and never listed.
    """
    found: list[str] = []
    with ModelDirectory(directory) as d:
        names = d.names()
        for index in (n for n in names if n.endswith(INDEX_SUFFIX)):
            stem = index[:-len(INDEX_SUFFIX)]
            try:
                fd = d.open(index)
            except OSError:
                continue
            try:
                written = os.fstat(fd).st_mtime_ns
                listed = set(read_index(os.path.join(directory, index), fd=fd)[0])
            except (OSError, ZarkError):
                continue
            finally:
                os.close(fd)
            for name in names:
                m = _SHARD_NAME.fullmatch(name)
                if not m or m.group(1) != stem or name in listed:
                    continue
                with contextlib.suppress(OSError):
                    st = os.stat(name, dir_fd=d.fd, follow_symlinks=False)
                    if stat.S_ISREG(st.st_mode) and st.st_mtime_ns <= written:
                        found.append(name)
    return found


class ShardIndex:
    """A shard index as read: where it is, the containers it lists in order,
    the container of every tensor, and how to open each container."""

    def __init__(self, path: str, names: list[str], weight_map: dict[str, str],
                 opener: Callable[[str], ZarkFile], locate: Callable[[str], str],
                 remote: bool):
        self.path, self.names, self.weight_map = path, names, weight_map
        self._opener, self._locate, self.remote = opener, locate, remote

    def location(self, name: str) -> str:
        """The path or URL of the container `name`."""
        return self._locate(name)

    def open(self, name: str) -> ZarkFile:
        """The container `name`, opened."""
        return self._opener(name)


@contextlib.contextmanager
def shard_index(path: str | bytes | os.PathLike, *,
                storage_options: Mapping[str, Any] | None = None,
                mmap: bool = False) -> Iterator[ShardIndex]:
    """The shard index at `path` (the index, a directory holding one, or an
    s3:// URL), its containers openable while the block runs.

    The containers are the files the index names in its own directory, opened
    without leaving that directory's tree (see ModelDirectory); for an s3://
    index, the objects of the same prefix, each opened (and pinned to the
    ETag it has then) with `storage_options`.
    """
    path = fspath(path)
    if is_s3_url(path):
        if mmap:
            raise ValueError(f"{path}: mmap=True needs local files; s3:// objects are "
                             "fetched into memory (leave mmap out, or download the model)")
        bucket, key = split_url(path)
        folder = f"s3://{bucket}/{key[:key.rfind('/') + 1]}"
        names, weight_map = read_index(path, storage_options)
        yield ShardIndex(path, names, weight_map,
                         lambda name: S3ZarkFile(folder + name, storage_options),
                         lambda name: folder + name, True)
        return
    if storage_options is not None:
        raise ValueError("storage_options applies only to s3:// URLs")
    named_directory = os.path.isdir(path)
    with ModelDirectory(path if named_directory else os.path.dirname(path)) as directory:
        if named_directory:
            index = os.path.join(path, find_index(directory))
            fd = directory.open(os.path.basename(index))
        else:  # the index itself is the caller's choice, wherever it leads
            index = path
            fd = open_regular(path)
        try:
            names, weight_map = read_index(index, fd=fd)
        finally:
            os.close(fd)

        def open_shard(name: str) -> ZarkFile:
            return ZarkFile.from_descriptor(directory.open(name), os.path.join(directory.path,
                                                                               name), mmap=mmap)
        yield ShardIndex(index, names, weight_map, open_shard,
                         lambda name: os.path.join(directory.path, name), False)


def not_listed(index: str, shard_name: str, held: Iterable[str],
               weight_map: Mapping[str, str]) -> ZarkError | None:
    """The error for the first tensor of `held`, the tensors container
    `shard_name` holds, that the index does not put there; None for none."""
    for tensor in held:
        listed = weight_map.get(tensor)
        if listed != shard_name:
            said = "does not list it" if listed is None else f"puts it in {listed}"
            return ZarkError(f"{index}: tensor {tensor!r} is stored in {shard_name}, but the "
                             f"index {said}")
    return None


def not_held(index: str, tensor: str, shard_name: str) -> ZarkError:
    """The error for a tensor the index puts in a container that lacks it."""
    return ZarkError(f"{index}: tensor {tensor!r} is listed in the index, but {shard_name} "
                     f"does not hold it")


class ShardedFile:
    """Containers listed by a shard index, read as one. Use as a context
    manager, or call close().

    The containers are the files the index names in its own directory, opened
    without leaving that directory's tree (see ModelDirectory). The index
    may be an s3:// object: its containers are then the objects of the same
    prefix, each opened (and pinned to the ETag it has then) with
    `storage_options`.
    """

    def __init__(self, path: str | bytes | os.PathLike, *,
                 storage_options: Mapping[str, Any] | None = None, mmap: bool = False):
        self._shards: list[ZarkFile] = []
        with shard_index(path, storage_options=storage_options, mmap=mmap) as index:
            self.path = index.path
            if index.remote:
                locations = [index.location(name) for name in index.names]
                self._open_shards(index.names, index.weight_map, lambda shards: shards.extend(
                    _open_concurrently(locations, storage_options)))
            else:
                self._open_shards(index.names, index.weight_map, lambda shards: shards.extend(
                    map(index.open, index.names)))

    def _open_shards(self, names: list[str], weight_map: dict[str, str],
                     open_all: Callable[[list[ZarkFile]], None]) -> None:
        """Opens the shards into self._shards with `open_all`, then maps each
        tensor to its shard; on a failure closes what was opened."""
        try:
            open_all(self._shards)
            self._where = self._map_tensors(names, weight_map)
        except BaseException:
            self.close()
            raise

    def _map_tensors(self, names: list[str], weight_map: dict[str, str]) -> dict[str, ZarkFile]:
        by_name = dict(zip(names, self._shards))
        where: dict[str, ZarkFile] = {}
        for shard_name, shard in by_name.items():
            held = shard.keys()
            if (unlisted := not_listed(self.path, shard_name, held, weight_map)) is not None:
                raise unlisted
            where.update(dict.fromkeys(held, shard))
        missing = [t for t in weight_map if t not in where]
        if missing:
            raise not_held(self.path, missing[0], weight_map[missing[0]])
        return {t: where[t] for t in weight_map}

    # -- description --
    @property
    def shards(self) -> list[ZarkFile]:
        return list(self._shards)

    @property
    def metadata(self) -> dict[str, Any]:
        """The metadata of the first container; a converter gives every
        container of a model the same metadata."""
        return self._shards[0].metadata

    def keys(self) -> list[str]:
        return list(self._where)

    def __iter__(self) -> Iterator[str]:
        return iter(self._where)

    def __len__(self) -> int:
        return len(self._where)

    def __contains__(self, name: object) -> bool:
        return name in self._where

    def shard_of(self, name: str) -> ZarkFile:
        """The container holding tensor `name`."""
        try:
            return self._where[name]
        except KeyError:
            raise KeyError(f"{self.path}: no tensor named {name!r}") from None

    def info(self, name: str) -> TensorInfo:
        return self.shard_of(name).info(name)

    # -- loading --
    # As ZarkFile's get and load, whose options these pass on.
    @overload
    def get(self, name: str, *, device: HostDevice = "cpu",  # type: ignore[overload-overlap]
            mmap: bool | None = None, verify: bool = True) -> np.ndarray: ...
    @overload
    def get(self, name: str, *, device: DeviceLike, mmap: bool | None = None,
            verify: bool = True) -> DeviceTensor: ...

    def get(self, name: str, **options: Any) -> np.ndarray | DeviceTensor:
        return self.shard_of(name).get(name, **options)

    @overload
    def load(self, names: Iterable[str] | str | None = None, *,  # type: ignore[overload-overlap]
             device: HostDevice = "cpu", threads: int | None = None, mmap: bool | None = None,
             verify: bool = True) -> dict[str, np.ndarray]: ...
    @overload
    def load(self, names: Iterable[str] | str | None = None, *, device: DeviceLike,
             threads: int | None = None, mmap: bool | None = None,
             verify: bool = True) -> dict[str, DeviceTensor]: ...

    def load(self, names: Iterable[str] | str | None = None,
             **options: Any) -> dict[str, np.ndarray] | dict[str, DeviceTensor]:
        """New arrays for `names` (all tensors by default), in the order asked,
        each container loaded with `options` as ZarkFile.load takes them."""
        self._check_open()
        if options.get("process_group") is not None or options.get("split") is not None:
            return _distributed.load_for(self, names, **options)
        wanted = self.keys() if names is None else [names] if isinstance(names, str) \
            else list(names)
        groups: dict[int, list[str]] = {}
        for name in wanted:
            groups.setdefault(id(self.shard_of(name)), []).append(name)
        loaded: dict[str, np.ndarray] = {}
        for shard in self._shards:
            if id(shard) in groups:
                loaded.update(shard.load(groups[id(shard)], **options))
        return {name: loaded[name] for name in wanted}

    def get_slice(self, name: str, **options: Any) -> Any:
        return self.shard_of(name).get_slice(name, **options)

    # -- segments and experts, over every container --
    @property
    def segments(self) -> list[dict[str, int]]:
        """Every container's segment records, container by container; a group
        split between two containers has a record in each, under one id."""
        return [s for shard in self._shards for s in shard.segments]

    @property
    def moe_experts(self) -> list[dict[str, Any]]:
        """Every container's MoE records ("tensor_id" counts within its own
        container; "tensor_name" names the tensor)."""
        return [m for shard in self._shards for m in shard.moe_experts]

    def load_segment(self, segment_id: int, **options: Any) -> dict[str, np.ndarray]:
        """New arrays for the tensors of segment `segment_id` in every container."""
        return self.load(self._gather(lambda shard: _slicing.segment_names(shard, segment_id),
                                      f"no segment with segment_id {segment_id}"), **options)

    def load_experts(self, layer: int, experts: Iterable[int] | None = None,
                     **options: Any) -> dict[str, np.ndarray]:
        """New arrays for the MoE expert tensors of `layer` (those of
        `experts`, when given), from every container."""
        experts = None if experts is None else list(experts)
        which = "" if experts is None else f" among experts {sorted(set(experts))}"
        return self.load(self._gather(lambda shard: _slicing.expert_names(shard, layer, experts),
                                      f"no MoE expert tensors for layer {layer}{which}"),
                         **options)

    def _gather(self, names_in: Any, missing: str) -> list[str]:
        self._check_open()
        names: list[str] = []
        for shard in self._shards:
            with contextlib.suppress(KeyError):
                names += names_in(shard)
        if not names:
            raise KeyError(f"{self.path}: {missing}")
        return names

    # -- lifetime --
    def _check_open(self) -> None:
        if self.closed:
            raise ValueError(f"{self.path}: file is closed")

    def close(self) -> None:
        for shard in self._shards:
            shard.close()

    @property
    def closed(self) -> bool:
        return all(s.closed for s in self._shards)

    def __enter__(self) -> ShardedFile:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} tensors in {len(self._shards)} shards"
        return f"<zarkload.ShardedFile {self.path!r} ({state})>"


# The one container of a model directory converted without shards.
SINGLE_NAME = "model.zark"


def directory_container(path: str | bytes | os.PathLike) -> str | bytes | os.PathLike:
    """`path`, or the SINGLE_NAME container of a directory holding one and no
    shard index."""
    if is_s3_url(path) or not os.path.isdir(path):
        return path
    single = os.path.join(fspath(path), SINGLE_NAME)
    if not os.path.isfile(single):
        return path
    if any(e.name.endswith(INDEX_SUFFIX) and e.is_file() for e in os.scandir(fspath(path))):
        return path
    return single


def resolve(path: str | bytes | os.PathLike) -> tuple[str | bytes | os.PathLike, bool]:
    """`path` as directory_container gives it, and whether that names a
    sharded model (is_sharded), looking at the file system once for a plain
    container file: each look is a stat, a noticeable part of an open."""
    if is_s3_url(path) or not os.path.isdir(path):
        return path, fspath(path).endswith(".json")
    path = directory_container(path)
    return path, is_sharded(path)


def is_sharded(path: str | bytes | os.PathLike) -> bool:
    """True when `path` names a shard index (a file or an s3:// object) or a
    directory holding one."""
    path = fspath(path)
    return path.endswith(".json") or (not is_s3_url(path) and os.path.isdir(path))
