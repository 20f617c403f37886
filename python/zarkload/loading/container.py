"""An open ZARK container, read into NumPy arrays or device memory."""

from __future__ import annotations

import contextlib
import mmap
import os
import threading
import weakref
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Protocol, TypeVar, overload

import numpy as np

from .. import _native, cpp
from ..common import arguments as _arguments
from .._errors import CorruptFileError, ZarkError, wrap
from ..common.files import fspath, open_regular
from ..format.constants import DIRECTORY_CRC32_KEY, HEADER_CRC32_KEY
from ..format.records import Record, TensorInfo, records_of
from ..format.safetensors import looks_like_safetensors
from ..sources import ByteSource
from ..sources.file import FileSource, descriptor
from . import distributed as _distributed
from . import fetched as _fetched
from . import reading as _reading
from . import slicing as _slicing
from .device import DeviceLike, DeviceTensor, HostDevice, load_tensors, parse_device


# ---- loading -----------------------------------------------------------------


def _other_format(fd: int, path: str) -> str | None:
    """What to say of a file that did not parse as a container but is a
    safetensors file, which people hand us by habit; None for anything else."""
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


# A ZarkFile or a subclass, as `with` hands it out (typing.Self from 3.11 on).
_Opened = TypeVar("_Opened", bound="ZarkFile")


class ZarkFile:
    """An open ZARK container. Use as a context manager, or call close().

    Everything it reads comes from the file it opened, through the descriptor
    it holds, even if the path is later replaced. Per-tensor objects are built
    only for the tensors a caller touches, so a huge directory opens cheaply.
    """

    _index: _TensorIndex
    _closer: weakref.finalize[..., Any]

    def __init__(self, path: str | bytes | os.PathLike, *, mmap: bool = False):
        mapped = mmap_flag(mmap)
        path = fspath(path)
        self._open_file(path, open_regular(path), mapped)

    @classmethod
    def from_descriptor(cls, fd: int, path: str, *, mmap: bool = False) -> ZarkFile:
        """The container open at `fd`, which the new object owns from now on
        (it is closed on failure too); `path` names it in errors."""
        try:
            mapped = mmap_flag(mmap)
        except BaseException:
            os.close(fd)
            raise
        self = cls.__new__(cls)
        self._open_file(path, fd, mapped)
        return self

    def _open_file(self, path: str, fd: int, mapped: bool) -> None:
        self.path = path
        try:
            st = os.fstat(fd)
            description, index = _native.parse_container_fd(fd, path, st.st_size)
        except BaseException as e:
            hint = _other_format(fd, self.path) if isinstance(e, Exception) else None
            os.close(fd)
            if hint is not None:
                raise ZarkError(hint) from e
            if isinstance(e, UnicodeDecodeError):
                raise CorruptFileError(f"{self.path}: metadata text is not valid UTF-8 "
                                       f"({e.reason} at byte {e.start})") from e
            if isinstance(e, (RuntimeError, ValueError, OverflowError)):
                raise wrap(e, self.path) from e
            raise
        self._attach(FileSource(fd, path, st.st_size), description, index)
        self._mmap = mapped

    def _attach(self, source: ByteSource, description: dict[str, Any],
                index: _TensorIndex) -> None:
        """Takes over `source` (closed with this object) and the container's
        parsed description; every way of opening a container ends here."""
        self._source = source
        self._description = description
        self._index = index
        self._mmap = False
        self._infos: dict[str, TensorInfo] = {}
        # Loads in progress hold a lease on the source; close() waits for
        # them, so a load never reads a descriptor number reused elsewhere.
        self._leases = threading.Condition()
        self._lease_holders: dict[int, int] = {}
        self._closing = False
        self._closer = weakref.finalize(self, source.close)

    @property
    def source(self) -> ByteSource:
        """Where the container's bytes come from; hold a lease() while reading it."""
        return self._source

    @property
    def size(self) -> int:
        """The container's size in bytes."""
        return self._source.size

    # -- description --
    @property
    def metadata(self) -> dict[str, Any]:
        """The container metadata, footer overlays merged in (without the
        directory and header checksums, which describe the file rather than
        the model)."""
        return {k: v for k, v in self._description["metadata"].items()
                if k not in (DIRECTORY_CRC32_KEY, HEADER_CRC32_KEY)}

    @property
    def directory_crc32(self) -> int | None:
        """The CRC-32 of the tensor, chunk, segment and MoE directories, checked
        when the file was opened; None for a file written without one."""
        return self._description["metadata"].get(DIRECTORY_CRC32_KEY)

    @property
    def header_crc32(self) -> int | None:
        """The CRC-32 of the whole header (fixed header, every metadata entry,
        the alignment among them, and the directories), checked when the file
        was opened; None for a file written without one."""
        return self._description["metadata"].get(HEADER_CRC32_KEY)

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
            info = self._infos[name] = TensorInfo.from_record(self.record(name))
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
        if device != "cpu" and parse_device(device) is not None:
            return self.load([name], device=device, mmap=mmap, verify=verify)[name]
        return self.load([name], mmap=mmap, verify=verify)[name]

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
        A device load with `verify=False` checks no checksum at all; a host
        load that copies takes each one as it reads, `verify` or not.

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
        if not isinstance(verify, bool):
            raise TypeError(f"verify must be True or False, not {verify!r}")
        # A source without a descriptor (an S3 object) is read by ranged
        # reads (fetched.py); a local file by the native readers.
        ranged = self._source.fd is None
        if device != "cpu" and (target := parse_device(device)) is not None:
            self._refuse_mapped_device(mmap)
            with self.lease():
                if ranged:
                    return _fetched.load_onto_device(self, names, target, threads, verify)
                return load_tensors(self, names, target, threads, verify=verify)
        mapped = self._mmap if mmap is None else mmap_flag(mmap)
        if ranged:
            if mapped:
                raise ValueError(f"{self.path}: mmap=True maps a local file; this container "
                                 "is fetched into memory (leave mmap out)")
            with self.lease():
                return _fetched.load_host(self, names, threads)
        threads = _arguments.threads(threads, min(8, _arguments.cores()))
        with self.lease() as source:
            fd = descriptor(source)
            if names is None:
                records = records_of(map(self._index.record, range(len(self._index))))
            else:
                records = [self.record(n) for n in dict.fromkeys(names)]
            # A mapping of its own per load: a write into one load's arrays
            # never shows in another's.
            mapping = _reading.FileMapping(fd, self.path, self.size, self.header_length) \
                if mapped else None
            plan = _reading.plan_load(self.path, records, threads, _reading.HostArrays(),
                                      mapping, verify)
            plan.run(_reading.FdSource(fd, self.path, self.header_length))
            return plan.arrays

    def _refuse_mapped_device(self, mmap: bool | None) -> None:
        if mmap:
            raise ValueError(f"{self.path}: mmap=True maps the file into host memory; "
                             "a device load copies the tensors to the device (leave mmap out)")

    def record(self, name: str) -> Record:
        """Tensor `name`'s entry in the tensor directory, as parsed."""
        position = self._index.find(name)
        if position < 0:
            raise KeyError(f"{self.path}: no tensor named {name!r}")
        return Record.of(self._index.record(position))

    # -- partial loads --
    def get_slice(self, name: str, *, threads: int | None = None) -> _slicing.TensorSlice:
        """Lazy access to tensor `name`: ``f.get_slice("w")[0:128]`` loads only those
        rows, reading only their bytes (raw tensors) or decoding only the chunks
        that hold them (chunked tensors)."""
        self._check_open()
        return _slicing.TensorSlice(self, self.info(name),
                                    _arguments.threads(threads, min(8, os.cpu_count() or 1)))

    def load_segment(self, segment_id: int, *, threads: int | None = None) -> dict[str, np.ndarray]:
        """New arrays for the tensors of segment `segment_id`."""
        return self.load(_slicing.segment_names(self, segment_id), threads=threads)

    def load_experts(self, layer: int, experts: Iterable[int] | None = None, *,
                     threads: int | None = None) -> dict[str, np.ndarray]:
        """New arrays for the MoE expert tensors of `layer`: all of them, or those
        whose expert id is in `experts`."""
        return self.load(_slicing.expert_names(self, layer, experts), threads=threads)

    def base_metadata(self) -> dict[str, Any]:
        """The metadata of the base container, without any footer overlay."""
        size = self.footer_overlay["base_size"]
        with self.lease() as source, \
                mmap.mmap(descriptor(source), size, access=mmap.ACCESS_READ) as m:
            view = np.frombuffer(m, dtype=np.uint8)
            try:
                return cpp.parse_metadata_buffer(view.ctypes.data, size, self.path)["metadata"]
            finally:
                del view

    # -- lifetime --
    @contextlib.contextmanager
    def lease(self) -> Iterator[ByteSource]:
        """The byte source, kept open until the block ends (close() waits for it)."""
        me = threading.get_ident()
        with self._leases:
            if self._closing or not self._closer.alive:
                raise ValueError(f"{self.path}: file is closed")
            self._lease_holders[me] = self._lease_holders.get(me, 0) + 1
        try:
            yield self._source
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
        self._closer()

    @property
    def closed(self) -> bool:
        return self._closing or not self._closer.alive

    def __enter__(self: _Opened) -> _Opened:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} tensors"
        return f"<zarkload.ZarkFile {self.path!r} ({state})>"


def mmap_flag(mmap: Any) -> bool:
    if not isinstance(mmap, bool):
        raise TypeError(f"mmap must be True or False, not {mmap!r}")
    return mmap
