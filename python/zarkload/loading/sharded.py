"""Models split over several containers, tied together by a shard index.

The shard index is a small JSON file beside its containers:

    {"format": "zarkload-shards", "version": 1, "shard_set": "5f0c...",
     "shards": ["model-00001-of-00002.zark", "model-00002-of-00002.zark"],
     "weight_map": {"embed": "model-00001-of-00002.zark", ...}}

"shards" lists the containers in order, as plain file names in the index's
directory; "weight_map" names the container of every tensor, in tensor order.
Every tensor of every container must appear in "weight_map" exactly under its
own container, so the index and the containers cannot disagree unnoticed.
"shard_set", which a converter writes, is a random id that it also writes
into the metadata of every container (SHARD_SET_KEY): a container of another
conversion under a listed name, which would hold the same tensors, is found
out by it. Indexes written before it existed have none, and load as before.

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
from typing import Any, NamedTuple, overload

import numpy as np

from .._errors import ZarkError
from ..common.files import ModelDirectory, fspath, is_s3_url, open_regular, pread_full
from ..format.metadata import SHARD_SET_KEY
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


def index_document(shards: list[str], weight_map: dict[str, str],
                   shard_set: str | None = None) -> dict[str, Any]:
    return {"format": INDEX_FORMAT, "version": INDEX_VERSION,
            **({} if shard_set is None else {"shard_set": shard_set}),
            "shards": shards, "weight_map": weight_map}


class ShardIndex(NamedTuple):
    """What a shard index says: its containers in order, the container of
    every tensor, and the id of the conversion that wrote it (None in an
    index written before there was one)."""

    shards: list[str]
    weight_map: dict[str, str]
    shard_set: str | None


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
               fd: int | None = None) -> ShardIndex:
    """The shard index at `path` (a file, read through `fd` when given, or
    an s3:// URL)."""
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
    shard_set = doc.get("shard_set")
    if shard_set is not None and (not isinstance(shard_set, str) or not shard_set):
        raise bad('"shard_set" must be a non-empty string')
    return ShardIndex(shards, weight_map, shard_set)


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


# The shards a converter writes for an index STEM<suffix>, in one of two
# name forms, STEM-00001-of-00003<extension> and, while the model being
# replaced has those names, STEM-00001-of-00003.alt<extension>.
_SHARD_NAME = re.compile(r"(.+)-(\d{5,})-of-(\d{5,})(\.alt)?(\.zark|\.safetensors)", re.S)


def shard_names(stem: str, count: int, extension: str, alternate: bool = False) -> list[str]:
    """The names of `count` shards of index STEM, in the plain form or the
    alternate one."""
    width = max(5, len(str(count)))
    tail = ".alt" if alternate else ""
    return [f"{stem}-{i:0{width}d}-of-{count:0{width}d}{tail}{extension}"
            for i in range(1, count + 1)]


def shard_stem(name: str, extension: str) -> str | None:
    """The stem of the index whose shard `name` is by its form (either one),
    or None when `name` is not named as a shard with `extension`."""
    m = _SHARD_NAME.fullmatch(name)
    return m.group(1) if m and m.group(5) == extension else None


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
    """Containers of a sharded model in `directory` that no index there
    lists: named as a conversion names them (either form of shard_names) for
    an index STEM.zark.index.json there, and written before that index was.

    A container any index of the directory lists is never stale, whatever
    its name; so while an index there cannot be read, nothing is. A
    conversion renames its containers into place before its index, so the
    containers of one still running are newer than the index and never listed.
    """
    written: dict[str, int] = {}
    listed: set[str] = set()
    with ModelDirectory(directory) as d:
        names = d.names()
        for index in (n for n in names if n.endswith(INDEX_SUFFIX)):
            try:
                fd = d.open(index)
            except OSError:
                return []
            try:
                written[index[:-len(INDEX_SUFFIX)]] = os.fstat(fd).st_mtime_ns
                listed.update(read_index(os.path.join(directory, index), fd=fd).shards)
            except (OSError, ZarkError):
                return []
            finally:
                os.close(fd)
        found: list[str] = []
        for name in names:
            stem = shard_stem(name, ".zark")
            if stem not in written or name in listed:
                continue
            with contextlib.suppress(OSError):
                st = os.stat(name, dir_fd=d.fd, follow_symlinks=False)
                if stat.S_ISREG(st.st_mode) and st.st_mtime_ns <= written[stem]:
                    found.append(name)
    return found


class OpenedIndex:
    """A shard index as read: where it is, what it says (`contents`), the
    folder its containers are in (`where`, for messages), and how to open
    each container."""

    def __init__(self, path: str, contents: ShardIndex, where: str,
                 opener: Callable[[str], ZarkFile], locate: Callable[[str], str],
                 remote: bool):
        self.path, self.contents, self.where = path, contents, where
        self._opener, self._locate, self.remote = opener, locate, remote

    @property
    def names(self) -> list[str]:
        """The containers the index lists, in order."""
        return self.contents.shards

    @property
    def weight_map(self) -> dict[str, str]:
        return self.contents.weight_map

    def location(self, name: str) -> str:
        """The path or URL of the container `name`."""
        return self._locate(name)

    def open(self, name: str) -> ZarkFile:
        """The container `name`, opened."""
        return self._opener(name)

    def foreign(self, name: str, container: ZarkFile) -> ZarkError | None:
        """The error for the container `name`, opened as `container`, when a
        conversion other than the index's wrote it; None when the index
        records no conversion or this one did."""
        expected = self.contents.shard_set
        if expected is None:
            return None
        found = container.metadata.get(SHARD_SET_KEY)
        if found == expected:
            return None
        return ZarkError(f"{self.path}: {name} in {self.where} comes from another conversion "
                         f"than the index (shard set {found or 'none'}, the index's "
                         f"{expected}); convert the model again")


@contextlib.contextmanager
def shard_index(path: str | bytes | os.PathLike, *,
                storage_options: Mapping[str, Any] | None = None,
                mmap: bool = False) -> Iterator[OpenedIndex]:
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
        yield OpenedIndex(path, read_index(path, storage_options), folder,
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
            contents = read_index(index, fd=fd)
        finally:
            os.close(fd)
        where = directory.path or os.curdir

        def open_shard(name: str) -> ZarkFile:
            try:
                fd = directory.open(name)
            except FileNotFoundError:
                raise FileNotFoundError(errno.ENOENT, f"{os.strerror(errno.ENOENT)}: listed by "
                                        f"the shard index {index}, but not in {where}",
                                        os.path.join(directory.path, name)) from None
            return ZarkFile.from_descriptor(fd, os.path.join(directory.path, name), mmap=mmap)
        yield OpenedIndex(index, contents, where, open_shard,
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
                self._open_shards(index, lambda shards: shards.extend(
                    _open_concurrently(locations, storage_options)))
            else:
                self._open_shards(index, lambda shards: shards.extend(
                    map(index.open, index.names)))

    def _open_shards(self, index: OpenedIndex,
                     open_all: Callable[[list[ZarkFile]], None]) -> None:
        """Opens the shards into self._shards with `open_all`, checks that
        they are the ones the index was written with, then maps each tensor
        to its shard; on a failure closes what was opened."""
        try:
            open_all(self._shards)
            for name, shard in zip(index.names, self._shards):
                if (foreign := index.foreign(name, shard)) is not None:
                    raise foreign
            self._where = self._map_tensors(index.names, index.weight_map)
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
    """`path`, or the SINGLE_NAME container of a directory holding one.

    A directory holding both SINGLE_NAME and a shard index holds two models
    (a write that replaced one by the other was cut short, or something else
    put one there), and which one is meant cannot be told: it is refused.
    """
    if is_s3_url(path) or not os.path.isdir(path):
        return path
    single = os.path.join(fspath(path), SINGLE_NAME)
    if not os.path.isfile(single):
        return path
    indexes = sorted(e.name for e in os.scandir(fspath(path))
                     if e.name.endswith(INDEX_SUFFIX) and e.is_file())
    if indexes:
        raise ZarkError(f"{fspath(path)}: holds two models, {SINGLE_NAME} and "
                        f"{' and '.join(indexes)}; remove the one that is stale, or open the "
                        "file you mean")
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
