"""Saving and loading ZARK containers with NumPy arrays."""

from __future__ import annotations

import contextlib
import mmap
import os
import threading
import weakref
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Literal, Protocol, Self, Union, overload

import numpy as np

from . import _arguments, _distributed, _native, _reading, _slicing, cpp
from ._device import DeviceLike, DeviceTensor, HostDevice, load_tensors, parse_device
from ._dtypes import PackedF4
from ._errors import ZarkError, wrap
from ._files import fspath, is_s3_url, open_regular
from ._metadata import same_value, writable
from ._save import save  # noqa: F401 - part of this module's API

# Stored by the container writer; the parse checks it when present.
DIRECTORY_CRC32_KEY = "zark.directory_crc32"

ArrayLike = Union[np.ndarray, PackedF4]

DEFAULT_ALIGNMENT = 32
_CHECKSUM_NAMES = {0: None, 1: "crc32", 2: "sha256"}
_CODEC_NAMES = {0: None, 1: "zstd"}
_COMPRESSED, _SHUFFLED = 1, 2
_CHUNKED = "chunked_raw_dense"
_CHUNK_KEYS = ("tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset",
               "stored_size", "codec", "flags", "checksum_type", "checksum")


@dataclass(frozen=True)
class TensorInfo:
    """How one tensor of a container is described and stored."""

    name: str
    id: int
    dtype: str
    shape: tuple[int, ...]
    payload_offset: int
    logical_nbytes: int
    stored_nbytes: int
    flags: int
    codec: int
    shuffle_elem_size: int
    checksum_type: int
    checksum: bytes
    storage_format: str
    chunks: tuple[dict[str, Any], ...]

    @property
    def compression(self) -> str | None:
        """"zstd" for a compressed payload, None for stored bytes taken as they are."""
        if self.storage_format == _CHUNKED:
            kinds = {c["codec"] for c in self.chunks if c["flags"] & _COMPRESSED}
            return "zstd" if kinds else None
        return _CODEC_NAMES.get(self.codec, f"codec {self.codec}") if self.flags & _COMPRESSED \
            else None

    @property
    def checksum_kind(self) -> str | None:
        """"crc32" or "sha256" for the checksum over the stored bytes, None
        without one. A chunked tensor's chunks carry their own: the kind they
        carry, with "on 3 of 4 chunks" when only some do."""
        if self.storage_format != _CHUNKED or not self.chunks:
            return _CHECKSUM_NAMES.get(self.checksum_type, f"kind {self.checksum_type}")
        kinds = [_CHECKSUM_NAMES.get(c["checksum_type"], f"kind {c['checksum_type']}")
                 for c in self.chunks]
        carried = sorted({k for k in kinds if k is not None})
        if not carried:
            return None
        covered = len(kinds) - kinds.count(None)
        text = "+".join(carried)
        return text if covered == len(kinds) else f"{text} on {covered} of {len(kinds)} chunks"

    @property
    def is_raw(self) -> bool:
        """True when the stored bytes are the tensor's bytes, readable straight into place."""
        return (self.storage_format != _CHUNKED and self.flags == 0 and self.codec == 0
                and self.checksum_type == 0 and self.stored_nbytes == self.logical_nbytes)

    @property
    def load_path(self) -> str:
        if self.storage_format == _CHUNKED:
            return "chunked decoder"
        return "reader" if self.is_raw else "decoder"

    @classmethod
    def from_record(cls, record: tuple) -> TensorInfo:
        chunks = tuple(dict(zip(_CHUNK_KEYS, c)) for c in record[13])
        return cls(name=record[0], id=record[1], dtype=record[2], shape=tuple(record[3]),
                   payload_offset=record[4], logical_nbytes=record[5], stored_nbytes=record[6],
                   flags=record[7], codec=record[8], shuffle_elem_size=record[9],
                   checksum_type=record[10], checksum=record[11], storage_format=record[12],
                   chunks=chunks)


# ---- loading -----------------------------------------------------------------


def _other_format(fd: int, path: str) -> str | None:
    """What to say of a file that did not parse as a container but is a
    safetensors file, which people hand us by habit; None for anything else."""
    from ._safetensors import looks_like_safetensors
    try:
        head = os.pread(fd, 16, 0)
    except OSError:
        return None
    if head.startswith(b"ZARK") or not looks_like_safetensors(head):
        return None
    return f"{path} is a safetensors file; convert it with `zarkload convert`"


def _names(names: Iterable[str] | str | None) -> Iterable[str] | None:
    """`names` as a load takes them: one name given as a string is that name."""
    return [names] if isinstance(names, str) else names


class _TensorIndex(Protocol):
    """A parsed tensor directory: the native index, or one built from a
    description parsed another way."""

    def __len__(self) -> int: ...
    def names(self) -> list[str]: ...
    def find(self, name: object) -> int: ...
    def record(self, position: int) -> tuple: ...


class ZarkFile:
    """An open ZARK container. Use as a context manager, or call close().

    Everything it reads comes from the file it opened, through the descriptor
    it holds, even if the path is later replaced. Per-tensor objects are built
    only for the tensors a caller touches, so a huge directory opens cheaply.
    """

    _index: _TensorIndex
    _closer: weakref.finalize[..., Any]

    def __init__(self, path: str | bytes | os.PathLike, *, mmap: bool = False):
        self.path = fspath(path)
        self._mmap = _mmap_flag(mmap)
        self._adopt(open_regular(self.path))

    @classmethod
    def from_descriptor(cls, fd: int, path: str, *, mmap: bool = False) -> ZarkFile:
        """The container open at `fd`, which the new object owns from now on
        (it is closed on failure too); `path` names it in errors."""
        self = cls.__new__(cls)
        self.path = path
        self._mmap = _mmap_flag(mmap)
        self._adopt(fd)
        return self

    def _adopt(self, fd: int) -> None:
        try:
            st = os.fstat(fd)
            self._description, self._index = _native.parse_container_fd(
                fd, self.path, st.st_size)
        except BaseException as e:
            hint = _other_format(fd, self.path) if isinstance(e, Exception) else None
            os.close(fd)
            if hint is not None:
                raise ZarkError(hint) from e
            if isinstance(e, ZarkError):
                raise
            if isinstance(e, UnicodeDecodeError):
                raise ZarkError(f"{self.path}: metadata text is not valid UTF-8 ({e.reason} "
                                f"at byte {e.start})") from e
            if isinstance(e, (RuntimeError, ValueError, OverflowError)):
                raise wrap(e, self.path) from e
            raise
        self._fd = fd
        self._size = st.st_size
        self._mapping: _reading.FileMapping | None = None
        self._infos: dict[str, TensorInfo] = {}
        self._start_leases()
        self._closer = weakref.finalize(self, os.close, fd)

    def _start_leases(self) -> None:
        # Loads in progress hold a lease on the descriptor; close() waits for
        # them, so a load never reads a descriptor number reused elsewhere.
        self._leases = threading.Condition()
        self._lease_holders: dict[int, int] = {}
        self._closing = False

    # -- description --
    @property
    def metadata(self) -> dict[str, Any]:
        """The container metadata, footer overlays merged in (without the
        directory checksum, which describes the file rather than the model)."""
        return {k: v for k, v in self._description["metadata"].items()
                if k != DIRECTORY_CRC32_KEY}

    @property
    def directory_crc32(self) -> int | None:
        """The CRC-32 of the tensor, chunk, segment and MoE directories, checked
        when the file was opened; None for a file written without one."""
        return self._description["metadata"].get(DIRECTORY_CRC32_KEY)

    @property
    def segments(self) -> list[dict[str, int]]:
        return [dict(s) for s in self._description["segments"]]

    @property
    def moe_experts(self) -> list[dict[str, Any]]:
        return [dict(m) for m in self._description["moe_experts"]]

    @property
    def header_length(self) -> int:
        return self._description["header_length"]

    @property
    def payload_end(self) -> int:
        return self._description["payload_end"]

    @property
    def footer_overlay(self) -> dict[str, Any]:
        return dict(self._description["footer_overlay"])

    def keys(self) -> list[str]:
        return self._index.names()

    def __iter__(self) -> Iterator[str]:
        return iter(self.keys())

    def __len__(self) -> int:
        return len(self._index)

    def __contains__(self, name: object) -> bool:
        return name in self._infos or self._index.find(name) >= 0

    def info(self, name: str) -> TensorInfo:
        info = self._infos.get(name)
        if info is None:
            info = self._infos[name] = TensorInfo.from_record(self._record(name))
        return info

    # -- loading --
    # "cpu" is also a DeviceLike, so the overloads overlap; the first wins.
    @overload
    def get(self, name: str, *, device: HostDevice = "cpu",  # type: ignore[overload-overlap]
            mmap: bool | None = None, verify: bool = True) -> np.ndarray: ...
    @overload
    def get(self, name: str, *, device: DeviceLike, mmap: bool | None = None,
            verify: bool = True) -> DeviceTensor: ...

    def get(self, name: str, *, device: DeviceLike = "cpu", mmap: bool | None = None,
            verify: bool = True) -> np.ndarray | DeviceTensor:
        """A new array holding tensor `name`, or a DeviceTensor for a GPU `device`
        (`mmap` and `verify` as for load)."""
        if device != "cpu" and (target := parse_device(device)) is not None:
            self._refuse_mapped_device(mmap)
            with self._lease():
                return load_tensors(self, [name], target)[name]
        return self.load([name], threads=1, mmap=mmap, verify=verify)[name]

    @overload
    def load(self, names: Iterable[str] | str | None = None, *,  # type: ignore[overload-overlap]
             device: HostDevice = "cpu", threads: int | None = None, mmap: bool | None = None,
             verify: bool = True, process_group: Any = None,
             split: Mapping[str, int] | None = None) -> dict[str, np.ndarray]: ...
    @overload
    def load(self, names: Iterable[str] | str | None = None, *, device: DeviceLike,
             threads: int | None = None, mmap: bool | None = None,
             verify: bool = True) -> dict[str, DeviceTensor]: ...

    def load(self, names: Iterable[str] | str | None = None, *, device: DeviceLike = "cpu",
             threads: int | None = None, mmap: bool | None = None,
             verify: bool = True, process_group: Any = None,
             split: Mapping[str, int] | None = None
             ) -> dict[str, np.ndarray] | dict[str, DeviceTensor]:
        """New arrays for `names` (all tensors by default; one name may be
        given as a string), loaded concurrently.

        Raw tensors are read straight into their arrays, neighbours together;
        checksummed ones have their checksum taken in the same pass. Compressed
        and chunked ones go through the decoders. Every checksum is verified
        before anything is returned; on any failure nothing is. With a GPU
        `device` ("cuda", "cuda:N", "rocm:N" or a (kind, index) pair) the
        tensors load into device memory as DeviceTensor objects.

        With `mmap=True` (by default, what the file was opened with) raw
        tensors are instead read-only views of a mapping of the file, shared
        with every other process mapping it; their checksums are still
        verified, which reads their pages once, unless `verify=False`.
        Tensors stored any other way are decoded into new arrays as usual.

        With a torch.distributed `process_group`, the ranks of the group each
        read a share of the tensors and broadcast it to the others; `split`
        ({name pattern: dim}) gives each rank only its part of the tensors it
        matches (see the README's "Distributed loads").
        """
        if process_group is not None or split is not None:
            return _distributed.load_for(self, names, process_group=process_group, split=split,
                                         device=device, mmap=mmap, threads=threads,
                                         verify=verify)
        names = _names(names)
        if device != "cpu" and (target := parse_device(device)) is not None:
            self._refuse_mapped_device(mmap)
            with self._lease():
                return load_tensors(self, names, target, threads)
        mapped = self._mmap if mmap is None else _mmap_flag(mmap)
        if not isinstance(verify, bool):
            raise TypeError(f"verify must be True or False, not {verify!r}")
        threads = _arguments.threads(threads, min(8, os.cpu_count() or 1))
        with self._lease() as fd:
            if names is None:
                records = [self._index.record(i) for i in range(len(self._index))]
            else:
                records = [self._record(n) for n in dict.fromkeys(names)]
            mapping = self._file_mapping(fd) if mapped else None
            plan = _reading.plan_load(self.path, records, threads, _reading.HostArrays(),
                                      mapping, verify)
            plan.run(_reading.FdSource(fd, self.path, self.header_length))
            return plan.arrays

    def _file_mapping(self, fd: int) -> _reading.FileMapping:
        """The file's mapping, made on first use and shared by every mapped
        load of this object (and kept alive by the arrays made from it)."""
        with self._leases:
            if self._mapping is None:
                self._mapping = _reading.FileMapping(fd, self.path, self._size,
                                                     self.header_length)
            return self._mapping

    def _refuse_mapped_device(self, mmap: bool | None) -> None:
        if mmap:
            raise ValueError(f"{self.path}: mmap=True maps the file into host memory; "
                             "a device load copies the tensors to the device (leave mmap out)")

    def _record(self, name: str) -> tuple:
        position = self._index.find(name)
        if position < 0:
            raise KeyError(f"{self.path}: no tensor named {name!r}")
        return self._index.record(position)

    def _decode(self, info: TensorInfo, array: np.ndarray) -> None:
        with self._lease() as fd:
            _reading.FdSource(fd, self.path, self.header_length).decode(
                self._record(info.name), array.ctypes.data)

    # -- partial loads --
    def get_slice(self, name: str, *, threads: int | None = None) -> _slicing.TensorSlice:
        """Lazy access to tensor `name`: ``f.get_slice("w")[0:128]`` loads only those
        rows, reading only their bytes (raw tensors) or decoding only the chunks
        that hold them (chunked tensors)."""
        self._check_open()
        return _slicing.TensorSlice(self, self.info(name),
                                    _arguments.threads(threads, min(8, os.cpu_count() or 1)))

    # The read primitives row slices go through (object storage has its own).
    def _read_payload_into(self, info: TensorInfo, offset: int, view: memoryview) -> None:
        _slicing.pread_into(self, info, offset, view)

    def _decode_chunk_run(self, info: TensorInfo, chunks: list[dict[str, Any]],
                          logical_nbytes: int, address: int) -> None:
        _slicing.decode_chunk_run(self, info, chunks, logical_nbytes, address)

    def load_segment(self, segment_id: int, *, threads: int | None = None) -> dict[str, np.ndarray]:
        """New arrays for the tensors of segment `segment_id`."""
        return self.load(_slicing.segment_names(self, segment_id), threads=threads)

    def load_experts(self, layer: int, experts: Iterable[int] | None = None, *,
                     threads: int | None = None) -> dict[str, np.ndarray]:
        """New arrays for the MoE expert tensors of `layer`: all of them, or those
        whose expert id is in `experts`."""
        return self.load(_slicing.expert_names(self, layer, experts), threads=threads)

    def _base_metadata(self) -> dict[str, Any]:
        """The metadata of the base container, without any footer overlay."""
        size = self.footer_overlay["base_size"]
        with self._lease() as fd, mmap.mmap(fd, size, access=mmap.ACCESS_READ) as m:
            view = np.frombuffer(m, dtype=np.uint8)
            try:
                return cpp.parse_metadata_buffer(view.ctypes.data, size, self.path)["metadata"]
            finally:
                del view

    # -- lifetime --
    @contextlib.contextmanager
    def _lease(self) -> Iterator[int]:
        """The descriptor, kept open until the block ends."""
        me = threading.get_ident()
        with self._leases:
            if self._closing or not self._closer.alive:
                raise ValueError(f"{self.path}: file is closed")
            self._lease_holders[me] = self._lease_holders.get(me, 0) + 1
        try:
            yield self._fd
        finally:
            with self._leases:
                if self._lease_holders[me] == 1:
                    del self._lease_holders[me]
                else:
                    self._lease_holders[me] -= 1
                self._leases.notify_all()

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError(f"{self.path}: file is closed")

    def close(self) -> None:
        """Closes the file once the loads running in other threads are done;
        new loads are refused from now on."""
        with self._leases:
            if threading.get_ident() in self._lease_holders:
                raise ValueError(f"{self.path}: close() called from inside a load of this file")
            self._closing = True
            while self._lease_holders:
                self._leases.wait()
            # Arrays made from the mapping keep it alive themselves.
            self._mapping = None
        self._closer()

    @property
    def closed(self) -> bool:
        return self._closing or not self._closer.alive

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} tensors"
        return f"<zarkload.ZarkFile {self.path!r} ({state})>"


def append_overlay(path: str | os.PathLike, metadata: Mapping[str, Any]) -> int:
    """Overrides metadata of the container at `path` by appending a footer overlay.

    The new overlay carries the earlier overlay's overrides too, since only the
    last one is read. Layout keys ("general.alignment", the directory counts and
    formats, "zark.moe.n_experts") cannot be overridden, and an overlay the
    container would not parse with is refused before anything is written.
    Returns the new overlay's generation.
    """
    if is_s3_url(path):
        raise ZarkError(f"{path}: cannot append an overlay to an s3:// object: objects are "
                        "written whole; download it, append_overlay() the file, then upload it")
    path = fspath(path)
    overrides = writable(metadata)  # refuses layout keys before the file is touched
    with ZarkFile(path) as f:
        merged, overlay = f.metadata, f.footer_overlay
        base = f._base_metadata() if overlay["present"] else merged
    carried = {k: v for k, v in merged.items()
               if k not in overrides and not (k in base and same_value(base[k], v))}
    try:
        # An override an earlier overlay already holds is carried as it is;
        # whether the result still parses is checked before anything is written.
        carried = writable(carried, reserved=frozenset())
    except ValueError as e:
        raise ZarkError(f"{path}: an earlier override cannot be carried into the new overlay: "
                        f"{e}") from None
    carried.update(overrides)
    generation = overlay["generation"] + 1
    try:
        _native.append_footer_overlay_file(path, carried, generation)
    except RuntimeError as e:
        raise wrap(e, path) from e
    return generation


def _mmap_flag(mmap: Any) -> bool:
    if not isinstance(mmap, bool):
        raise TypeError(f"mmap must be True or False, not {mmap!r}")
    return mmap


def open(path: str | bytes | os.PathLike, *,  # noqa: A001 - mirrors builtins.open
         storage_options: Mapping[str, Any] | None = None, mmap: bool = False) -> ZarkFile:
    """Opens a ZARK container for reading: a file, or an s3://bucket/key URL
    (reached with the AWS environment settings and `storage_options`). With
    `mmap=True` its get and load return views of a mapping of the file for
    raw tensors (see ZarkFile.load)."""
    if is_s3_url(path):
        if _mmap_flag(mmap):
            raise ValueError(f"{path}: mmap=True needs a local file; an s3:// object is "
                             "fetched into memory (leave mmap out, or download the file)")
        from . import _s3
        return _s3.S3ZarkFile(path, storage_options)
    return ZarkFile(path, mmap=mmap)


@overload
def load(path: str | bytes | os.PathLike,  # type: ignore[overload-overlap]
         names: Iterable[str] | None = None, *, device: HostDevice = "cpu",
         threads: int | None = None, storage_options: Mapping[str, Any] | None = None,
         mmap: bool = False, verify: bool = True) -> dict[str, np.ndarray]: ...
@overload
def load(path: str | bytes | os.PathLike, names: Iterable[str] | None = None, *,
         device: DeviceLike, threads: int | None = None,
         storage_options: Mapping[str, Any] | None = None, mmap: bool = False,
         verify: bool = True) -> dict[str, DeviceTensor]: ...

def load(path: str | bytes | os.PathLike, names: Iterable[str] | None = None, *,
         device: DeviceLike = "cpu", threads: int | None = None,
         storage_options: Mapping[str, Any] | None = None, mmap: bool = False,
         verify: bool = True) -> dict[str, np.ndarray] | dict[str, DeviceTensor]:
    """Loads tensors of a ZARK container (file or s3:// URL) into new arrays
    (or, with a GPU `device`, into device memory as DeviceTensor objects).
    `mmap=True` makes raw tensors read-only views of a mapping of the file;
    `verify=False` then skips their checksums (see ZarkFile.load)."""
    with open(path, storage_options=storage_options, mmap=mmap) as f:
        if mmap:
            return f.load(names, device=device, threads=threads, mmap=True, verify=verify)
        return f.load(names, device=device, threads=threads)
