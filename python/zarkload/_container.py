"""Saving and loading ZARK containers with NumPy arrays."""

from __future__ import annotations

import concurrent.futures
import mmap
import os
import struct
import weakref
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Literal, Union

import numpy as np

from . import _native, _slicing, cpp
from ._device import DeviceLike, DeviceTensor, load_tensors, parse_device
from ._dtypes import PackedF4, array_for
from ._errors import ZarkError, wrap
from ._files import fspath, open_regular
from ._metadata import same_value, writable
from ._save import save  # noqa: F401 - part of this module's API

ArrayLike = Union[np.ndarray, PackedF4]

DEFAULT_ALIGNMENT = 32
_CHECKSUM_NAMES = {0: None, 1: "crc32", 2: "sha256"}
_CODEC_NAMES = {0: None, 1: "zstd"}
_COMPRESSED, _SHUFFLED = 1, 2
_CHUNKED = "chunked_raw_dense"
_CHUNK_KEYS = ("tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset",
               "stored_size", "codec", "flags", "checksum_type", "checksum")
# Raw tensors larger than this are split across the reader's threads.
_READ_PIECE = 32 << 20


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
        return _CHECKSUM_NAMES.get(self.checksum_type, f"kind {self.checksum_type}")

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


def _add_checksums(records: list[dict[str, Any]], kind: int) -> None:
    """Fills in the checksum of each record's stored bytes, read back from its source
    (for records written by zarkload.cpp's write_file, as conversion does)."""
    fds: dict[str, int] = {}
    try:
        for rec in records:
            src = rec["src_filename"]
            fd = fds.get(src)
            if fd is None:
                fd = fds[src] = os.open(src, os.O_RDONLY | os.O_CLOEXEC)
            start = rec["src_offset"]
            end = start + rec["stored_nbytes"]
            if kind == 1:
                digest = struct.pack("<I", cpp.payload_crc32_fd(fd, src, start, end)) + bytes(28)
            else:
                digest = cpp.payload_sha256_fd(fd, src, start, end)
            rec["checksum_type"] = kind
            rec["checksum"] = digest
    finally:
        for fd in fds.values():
            os.close(fd)


# ---- loading -----------------------------------------------------------------


class ZarkFile:
    """An open ZARK container. Use as a context manager, or call close()."""

    def __init__(self, path: str | os.PathLike):
        self.path = fspath(path)
        fd = open_regular(self.path)
        try:
            size = os.fstat(fd).st_size
            self._description = cpp.parse_metadata_fd(fd, self.path, size)
        except RuntimeError as e:
            os.close(fd)
            raise wrap(e, self.path) from e
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        self._closer = weakref.finalize(self, os.close, fd)
        self._infos = {rec[0]: TensorInfo.from_record(rec)
                       for rec in self._description["tensor_records"]}

    # -- description --
    @property
    def metadata(self) -> dict[str, Any]:
        """The container metadata, footer overlays merged in."""
        return dict(self._description["metadata"])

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
        return list(self._infos)

    def __iter__(self) -> Iterator[str]:
        return iter(self._infos)

    def __len__(self) -> int:
        return len(self._infos)

    def __contains__(self, name: object) -> bool:
        return name in self._infos

    def info(self, name: str) -> TensorInfo:
        try:
            return self._infos[name]
        except KeyError:
            raise KeyError(f"{self.path}: no tensor named {name!r}") from None

    # -- loading --
    def get(self, name: str, *, device: DeviceLike = "cpu") -> np.ndarray | DeviceTensor:
        """A new array holding tensor `name`, or a DeviceTensor for a GPU `device`."""
        if device != "cpu" and (target := parse_device(device)) is not None:
            return load_tensors(self, [name], target)[name]
        return self.load([name], threads=1)[name]

    def load(self, names: Iterable[str] | None = None, *, device: DeviceLike = "cpu",
             threads: int | None = None) -> dict[str, np.ndarray] | dict[str, DeviceTensor]:
        """New arrays for `names` (all tensors by default), loaded concurrently.

        Raw tensors are read straight into their arrays by a threaded reader;
        compressed, checksummed and chunked ones go through the decoders, which
        verify checksums and run without the interpreter lock. With a GPU
        `device` ("cuda", "cuda:N", "rocm:N" or a (kind, index) pair) the
        tensors load into device memory as DeviceTensor objects.
        """
        if device != "cpu" and (target := parse_device(device)) is not None:
            return load_tensors(self, names, target, threads)
        self._check_open()
        infos = [self.info(n) for n in (self.keys() if names is None else names)]
        if threads is None:
            threads = min(8, os.cpu_count() or 1)
        elif isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
            raise ValueError(f"threads must be a positive int or None, not {threads!r}")
        arrays = {info.name: array_for(info.dtype, info.shape) for info in infos}
        raw = [i for i in infos if i.is_raw and i.logical_nbytes]
        decoded = [i for i in infos if not i.is_raw and i.logical_nbytes]
        errors: list[BaseException] = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
            # Few large tensors: each one's chunks are spread over the threads.
            split = max(1, threads // max(1, len(decoded)))
            futures = [pool.submit(self._decode, i, arrays[i.name], split) for i in decoded]
            try:
                self._read_raw(raw, arrays, threads)
            except BaseException as e:  # still wait for the decoders writing into arrays
                errors.append(e)
            for future in futures:
                if (error := future.exception()) is not None:
                    errors.append(error)
        if errors:
            raise errors[0]
        return arrays

    def _read_raw(self, infos: list[TensorInfo], arrays, threads: int) -> None:
        """Reads raw tensors straight into their arrays, large ones in pieces
        spread over the reader's threads."""
        if not infos:
            return
        reader = cpp.gds_file_reader(threads, False, -1)
        handle = cpp.gds_file_handle(self.path, False, False)
        submitted = []
        try:
            for info in infos:
                array = arrays[info.name]
                buffer = cpp.gds_device_buffer(array.ctypes.data, info.logical_nbytes, False)
                start = self.header_length + info.payload_offset
                piece = max(_READ_PIECE, -(-info.logical_nbytes // threads))
                for off in range(0, info.logical_nbytes, piece):
                    length = min(piece, info.logical_nbytes - off)
                    read_id = reader.submit_read(handle, buffer, start + off, length, off,
                                                 self.payload_end)
                    submitted.append((read_id, length, info.name))
        finally:
            # Every submitted read is collected, so no worker outlives its array.
            short = [(name, got, length) for read_id, length, name in submitted
                     if (got := reader.wait_read(read_id)) != length]
        if short:
            name, got, length = short[0]
            raise ZarkError(f"{self.path}: tensor {name}: read {got} of {length} bytes")

    def _decode(self, info: TensorInfo, array: np.ndarray, threads: int = 1) -> None:
        if info.storage_format == _CHUNKED:
            _slicing.decode_chunked(self, info, array, threads)
            return
        try:
            cpp.decode_payload_fd(self._fd, self.path, info.name,
                                  self.header_length + info.payload_offset,
                                  info.stored_nbytes, info.logical_nbytes, info.flags,
                                  info.codec, info.shuffle_elem_size, info.checksum_type,
                                  info.checksum, array.ctypes.data, False)
        except RuntimeError as e:
            raise wrap(e, self.path, info.name) from e

    # -- partial loads --
    def get_slice(self, name: str, *, threads: int | None = None) -> _slicing.TensorSlice:
        """Lazy access to tensor `name`: ``f.get_slice("w")[0:128]`` loads only those
        rows, reading only their bytes (raw tensors) or decoding only the chunks
        that hold them (chunked tensors)."""
        self._check_open()
        return _slicing.TensorSlice(self, self.info(name), threads or min(8, os.cpu_count() or 1))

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
        with mmap.mmap(self._fd, size, access=mmap.ACCESS_READ) as m:
            view = np.frombuffer(m, dtype=np.uint8)
            try:
                return cpp.parse_metadata_buffer(view.ctypes.data, size, self.path)["metadata"]
            finally:
                del view

    # -- lifetime --
    def _check_open(self) -> None:
        if not self._closer.alive:
            raise ValueError(f"{self.path}: file is closed")

    def close(self) -> None:
        self._closer()

    @property
    def closed(self) -> bool:
        return not self._closer.alive

    def __enter__(self) -> ZarkFile:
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
    formats) cannot be overridden. Returns the new overlay's generation.
    """
    path = fspath(path)
    overrides = writable(metadata)  # refuses layout keys before the file is touched
    with ZarkFile(path) as f:
        merged, overlay = f.metadata, f.footer_overlay
        base = f._base_metadata() if overlay["present"] else merged
    carried = {k: v for k, v in merged.items()
               if k not in overrides and not (k in base and same_value(base[k], v))}
    try:
        carried = writable(carried)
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


def open(path: str | os.PathLike) -> ZarkFile:  # noqa: A001 - mirrors builtins.open
    """Opens a ZARK container for reading."""
    return ZarkFile(path)


def load(path: str | os.PathLike, names: Iterable[str] | None = None, *,
         device: DeviceLike = "cpu",
         threads: int | None = None) -> dict[str, np.ndarray] | dict[str, DeviceTensor]:
    """Loads tensors of a ZARK container into new arrays (or, with a GPU
    `device`, into device memory as DeviceTensor objects), in one call."""
    with ZarkFile(path) as f:
        return f.load(names, device=device, threads=threads)
