"""Device loads from object storage: ``zarkload.load("s3://b/k", device="cuda:0")``.

Device memory is laid out exactly as for a local file (arenas from
_device._Allocation, each tensor 256-byte aligned). Raw tensors arrive in
part-size pieces, each fetched by one ranged GET into a pinned staging buffer
and copied from there into the device; the staging buffers are reused, so at
most one per fetching thread exists at a time. Every other tensor's stored
bytes are fetched into a host buffer (within the load's byte budget) and
handed to the native decoders with the device as destination, which verify
its checksums exactly as for a host load. A failed call frees every arena
and staging buffer it allocated before it raises.
"""

from __future__ import annotations

import concurrent.futures
import ctypes
import threading
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from .. import _native
from .._errors import ZarkError
from ..format.records import TensorInfo
from ..sources import s3_watch as _s3_watch
from ..sources.s3 import IN_FLIGHT_PARTS, ByteBudget
from .device import Device, DeviceTensor, load_into_arenas

if TYPE_CHECKING:
    from .s3 import S3ZarkFile


def load_tensors(f: S3ZarkFile, names: Iterable[str] | None, target: Device,
                 threads: int | None = None) -> dict[str, DeviceTensor]:
    """Device tensors for `names` (all by default) of the open object `f`;
    `threads` bounds the decoders running at once."""

    def fill(_: Any, infos: list[TensorInfo], addresses: dict[str, int], threads: int) -> None:
        budget = ByteBudget(IN_FLIGHT_PARTS * f.options.part_size)
        _fill(f, infos, addresses, target, budget, threading.BoundedSemaphore(threads))

    return load_into_arenas(f, names, target, threads, fill)


def _fill(f: S3ZarkFile, infos: list[TensorInfo], addresses: dict[str, int], target: Device,
          budget: Any, decoders: threading.BoundedSemaphore) -> None:
    """Fetches and copies or decodes every tensor into its device address;
    raises the first failure only after every task has stopped."""
    part = f.options.part_size
    raw = [(i, off, min(part, i.logical_nbytes - off))
           for i in infos if i.is_raw for off in range(0, i.logical_nbytes, part)]
    # Every tensor with stored bytes or a checksum is decoded, whatever its
    # logical size, so that its checksum is verified.
    decoded = [i for i in infos if not i.is_raw
               and (i.logical_nbytes or i.stored_nbytes or i.checksum_type or i.chunks)]
    staging = _Staging(f.path, max((n for *_, n in raw), default=0))
    errors: list[BaseException] = []
    try:
        # The copies run on the pool's threads, so each selects the device first.
        with concurrent.futures.ThreadPoolExecutor(
                max_workers=f.options.concurrency, initializer=_native.select_device,
                initargs=(target.index,), thread_name_prefix="zarkload-s3-device") as pool, \
                _s3_watch.group().entered() as group:
            futures = [pool.submit(group.run, _copy_piece, f, info, off, n, addresses[info.name],
                                   target, staging) for info, off, n in raw]
            futures += [pool.submit(group.run, f._decode_stored, info, addresses[info.name],
                                    budget, decoders, True) for info in decoded]
            try:
                for future in concurrent.futures.as_completed(futures):
                    if future.exception() is not None:
                        # The first failure stops the tasks not yet started.
                        for other in futures:
                            other.cancel()
                        break
            except BaseException as e:
                _s3_watch.abort_on_interrupt(e)
                for other in futures:
                    other.cancel()
                raise
        errors = [err for fu in futures if not fu.cancelled() and (err := fu.exception())]
    finally:
        staging.release()
    if errors:
        raise errors[0]


def _copy_piece(f: S3ZarkFile, info: TensorInfo, offset: int, n: int, address: int,
                target: Device, staging: _Staging) -> None:
    """Bytes offset..offset+n of raw tensor `info`: one ranged GET into a
    staging buffer, then a copy to the device."""
    buffer = staging.take(info.name)
    try:
        view = memoryview((ctypes.c_ubyte * n).from_address(buffer.address)).cast("B")
        try:
            f._object.read_ranges([(f.header_length + info.payload_offset + offset, view)])
        finally:
            view.release()
        status = _native.copy_host_to_device(address + offset, buffer.address, n)
        if status != 0:
            raise ZarkError(f"{f.path}: tensor {info.name}: copy of {n} bytes at byte {offset} "
                            f"to {target} failed (runtime status {status})")
    finally:
        staging.give_back(buffer)


class _Staging:
    """Pinned host buffers of `size` bytes, made on demand and reused; all
    freed by release()."""

    def __init__(self, path: str, size: int):
        self._path, self._size = path, size
        self._lock = threading.Lock()
        self._free: list[Any] = []
        self._all: list[Any] = []

    def take(self, name: str) -> Any:
        with self._lock:
            if self._free:
                return self._free.pop()
        try:
            buffer = _native.device_memory.allocate_pinned(self._size)
        except RuntimeError as e:
            raise ZarkError(f"{self._path}: tensor {name}: cannot allocate a pinned staging "
                            f"buffer of {self._size} bytes: {e}") from None
        with self._lock:
            self._all.append(buffer)
        return buffer

    def give_back(self, buffer: Any) -> None:
        with self._lock:
            self._free.append(buffer)

    def release(self) -> None:
        with self._lock:
            for buffer in self._all:
                buffer.release()
            self._all.clear()
            self._free.clear()
