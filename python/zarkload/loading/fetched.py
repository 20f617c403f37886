"""Loads from a byte source that has no descriptor: ranged reads.

A local file is read by the native readers through its descriptor (see
reading.py and device.py). A source without one, an S3 object today, offers
ranged reads that are worth running many at once (RangedSource), and a load
from it fills the same destinations through them: raw tensors by concurrent
ranged reads straight into their arrays, every other tensor by fetching its
stored bytes into a buffer that the native decoders consume with the same
checksum checks as for files. The stored bytes held at once stay within a
budget of a few parts, and a chunked tensor is fetched and decoded in runs
of about a part, so that one run decodes while the next arrives.

Device loads lay device memory out exactly as for a local file (the arenas
of device.load_into_arenas). Raw tensors arrive in part-size pieces, each
read into a pinned staging buffer and copied from there into the device;
the staging buffers are reused, and kept for the next load onto the same
device. Every other tensor's stored bytes are fetched into host memory and
handed to the decoders with the device as destination.

Requests run in the calling thread's request group (sources.s3_watch), so an
interrupt cuts every read of the call at once.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import ctypes
import mmap
import threading
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np

from .. import _native
from ..common import arguments as _arguments
from .._errors import ZarkError, wrap
from ..format.constants import CHUNKED
from ..format.dtypes import array_for
from ..format.records import TensorInfo
from ..sources import RangedSource
from ..sources import s3_watch as _s3_watch
from ..sources.s3 import IN_FLIGHT_PARTS, ByteBudget
from .device import Device, DeviceTensor, load_into_arenas, pinned_pool
from .interface import OpenContainer


def ranged(f: OpenContainer) -> RangedSource:
    """The ranged-read source of `f`, which a caller checked has no descriptor."""
    source = f.source
    if not hasattr(source, "read_ranges"):
        raise ZarkError(f"{f.path}: its bytes can be read neither through a descriptor "
                        "nor by ranged reads")
    return source  # type: ignore[return-value]


def default_threads(threads: int | None) -> int:
    """Decoders running at once, checked as every thread count is; by default
    a few, since the fetches do the waiting."""
    return _arguments.threads(threads, min(4, _arguments.cores()))


def load_host(f: OpenContainer, names: Iterable[str] | None,
              threads: int | None) -> dict[str, np.ndarray]:
    """New arrays for `names` (all tensors by default) of `f`, whose lease the
    caller holds."""
    infos = [f.info(n) for n in (f.keys() if names is None else dict.fromkeys(names))]
    arrays = {info.name: array_for(info.dtype, info.shape) for info in infos}
    fetch_into(f, infos, {name: a.reshape(-1).view(np.uint8) for name, a in arrays.items()},
               default_threads(threads))
    return arrays


def fetch_into(f: OpenContainer, infos: list[TensorInfo], destinations: dict[str, np.ndarray],
               threads: int) -> None:
    """Fills each tensor's destination (a uint8 array of its logical size):
    raw tensors by concurrent ranged reads straight into it, the others
    decoded from fetched stored bytes on at most `threads` threads."""
    source = ranged(f)
    raw = [i for i in infos if i.is_raw and i.logical_nbytes]
    encoded = [i for i in infos if not i.is_raw and i.logical_nbytes]
    ranges = [(f.header_length + i.payload_offset, memoryview(destinations[i.name]))
              for i in raw]
    budget = StoredBytes(IN_FLIGHT_PARTS * source.part_size)
    with concurrent.futures.ThreadPoolExecutor(
            max_workers=source.concurrency,
            thread_name_prefix="zarkload-fetch") as fetchers, \
            concurrent.futures.ThreadPoolExecutor(
                max_workers=threads, thread_name_prefix="zarkload-fetch-decode") as decoders, \
            _s3_watch.group().entered() as group:
        futures = [fetchers.submit(group.run, _decode_stored, f, i,
                                   destinations[i.name].ctypes.data, budget, decoders,
                                   False, run)
                   for i in encoded for run in _runs(i, source.part_size)]
        errors = []
        try:
            source.read_ranges(ranges)
            concurrent.futures.wait(futures)
        except BaseException as e:
            _s3_watch.abort_on_interrupt(e)
            errors.append(e)
            for fu in futures:
                fu.cancel()
        concurrent.futures.wait(futures)
        errors += [err for fu in futures if not fu.cancelled() and (err := fu.exception())]
    if errors:
        raise errors[0]


def _decode_on(decoders: Any, decode: Any, *arguments: Any) -> None:
    """Runs a decode on the pool `decoders`, or under the semaphore
    `decoders` in this thread. A pool of its own keeps the decoders' scratch
    memory with a few threads: freed memory stays with the allocator arena
    of the thread that freed it, and the fetch threads are many."""
    if isinstance(decoders, concurrent.futures.Executor):
        decoders.submit(decode, *arguments).result()
    else:
        with decoders:
            decode(*arguments)


def _stored_span(f: OpenContainer, info: TensorInfo) -> tuple[int, int]:
    """Source offsets start..end of a tensor's stored bytes."""
    base = f.header_length
    if info.storage_format == CHUNKED:
        if not info.chunks:
            return base, base
        return (min(base + c["payload_offset"] for c in info.chunks),
                max(base + c["payload_offset"] + c["stored_size"] for c in info.chunks))
    return base + info.payload_offset, base + info.payload_offset + info.stored_nbytes


def _runs(info: TensorInfo, part_size: int) -> Sequence[list[dict[str, Any]] | None]:
    """A chunked tensor's chunks in runs of about a part's stored bytes,
    each fetched and decoded on its own, so that one run decodes while
    the next arrives and a large tensor is never held whole in its
    stored form; [None] (the whole payload at once) for any other."""
    if info.storage_format != CHUNKED or not info.chunks:
        return [None]
    runs: list[list[dict[str, Any]]] = [[]]
    stored = 0
    for c in info.chunks:
        if runs[-1] and stored + c["stored_size"] > part_size:
            runs.append([])
            stored = 0
        runs[-1].append(dict(c))
        stored += c["stored_size"]
    return runs


def _decode_stored(f: OpenContainer, info: TensorInfo, destination: int, budget: StoredBytes,
                   decoders: Any, on_device: bool = False,
                   run: list[dict[str, Any]] | None = None) -> None:
    """Fetches a tensor's stored bytes and decodes them to `destination`
    (host memory, or device memory when `on_device`); only the chunks
    `run` of a chunked tensor, when given."""
    source = ranged(f)
    if run is not None:
        base = run[0]["logical_offset"]
        chunks = [{**c, "logical_offset": c["logical_offset"] - base} for c in run]
        start = min(f.header_length + c["payload_offset"] for c in run)
        end = max(f.header_length + c["payload_offset"] + c["stored_size"] for c in run)
        with budget.fetched(source, start, end - start) as stored:
            _decode_on(decoders, _decode_fetched, f, info, stored, start, chunks,
                       sum(c["logical_size"] for c in run), destination + base, on_device)
        return
    start, end = _stored_span(f, info)
    with budget.fetched(source, start, end - start) as stored:
        _decode_on(decoders, _decode_fetched, f, info, stored, start,
                   [dict(c) for c in info.chunks], info.logical_nbytes, destination,
                   on_device)


def _decode_fetched(f: OpenContainer, info: TensorInfo, stored: np.ndarray, start: int,
                    chunks: list[dict[str, Any]], logical_nbytes: int, destination: int,
                    on_device: bool) -> None:
    """Decodes stored bytes fetched from source offset `start`: the run
    `chunks` of a chunked tensor, or the whole payload of any other."""
    try:
        if info.storage_format == CHUNKED:
            _native.decode_chunks_memory(
                stored.ctypes.data, stored.size, start, f.path, info.name,
                f.header_length, chunks, logical_nbytes, info.shuffle_elem_size,
                destination, on_device)
        else:
            _native.decode_payload_memory(
                stored.ctypes.data, stored.size, f.path, info.name, info.stored_nbytes,
                info.logical_nbytes, info.flags, info.codec, info.shuffle_elem_size,
                info.checksum_type, info.checksum, destination, on_device)
    except RuntimeError as e:
        raise wrap(e, f.path, info.name) from e


class StoredBytes:
    """The stored bytes one load fetches to decode: at most `limit` bytes
    held at once (a ByteBudget), in buffers reused from one run to the next
    so that a load of many runs does not map and fault in fresh memory for
    each. A buffer is an anonymous mapping of its own, unmapped once the
    load lets go of it, where freed heap memory would stay with the
    allocator of whichever fetch thread took it and add up. Idle buffers
    are kept up to `limit` bytes, so reuse holds no more than the budget."""

    def __init__(self, limit: int):
        self._budget = ByteBudget(limit)
        self._limit = limit
        self._lock = threading.Lock()
        self._idle: list[mmap.mmap] = []

    @contextlib.contextmanager
    def fetched(self, source: RangedSource, start: int, length: int) -> Iterator[np.ndarray]:
        """Bytes start..start+length of `source`, valid inside the block."""
        with self._budget.hold(length):
            buffer = self._take(max(length, 1))
            try:
                stored = np.frombuffer(buffer, np.uint8, length)
                source.read_ranges([(start, memoryview(stored))])
                yield stored
            finally:
                self._give_back(buffer)

    def _take(self, length: int) -> mmap.mmap:
        with self._lock:
            fits = [b for b in self._idle if len(b) >= length]
            if fits:
                buffer = min(fits, key=len)
                self._idle.remove(buffer)
                return buffer
        return mmap.mmap(-1, length)

    def _give_back(self, buffer: mmap.mmap) -> None:
        with self._lock:
            if sum(map(len, self._idle)) + len(buffer) <= self._limit:
                self._idle.append(buffer)


# ---- device loads ------------------------------------------------------------------


def load_onto_device(f: OpenContainer, names: Iterable[str] | None, target: Device,
                     threads: int | None = None, verify: bool = True
                     ) -> dict[str, DeviceTensor]:
    """Device tensors for `names` (all by default) of `f`, whose lease the
    caller holds; `threads` bounds the decoders running at once, and
    `verify` False skips every checksum."""

    def fill(_: Any, infos: list[TensorInfo], addresses: dict[str, int], threads: int) -> None:
        budget = StoredBytes(IN_FLIGHT_PARTS * ranged(f).part_size)
        _fill(f, infos, addresses, target, budget, threading.BoundedSemaphore(threads))

    return load_into_arenas(f, names, target, threads, fill, verify)


def _fill(f: OpenContainer, infos: list[TensorInfo], addresses: dict[str, int], target: Device,
          budget: StoredBytes, decoders: threading.BoundedSemaphore) -> None:
    """Fetches and copies or decodes every tensor into its device address;
    raises the first failure only after every task has stopped."""
    source = ranged(f)
    part = source.part_size
    raw = [(i, off, min(part, i.logical_nbytes - off))
           for i in infos if i.is_raw for off in range(0, i.logical_nbytes, part)]
    # Every tensor with stored bytes or a checksum is decoded, whatever its
    # logical size, so that its checksum is verified.
    decoded = [i for i in infos if not i.is_raw
               and (i.logical_nbytes or i.stored_nbytes or i.checksum_type or i.chunks)]
    staging = _Staging(f.path, max((n for *_, n in raw), default=0), target)
    errors: list[BaseException] = []
    finished = False
    try:
        # The copies run on the pool's threads, so each selects the device first.
        with concurrent.futures.ThreadPoolExecutor(
                max_workers=source.concurrency, initializer=_native.select_device,
                initargs=(target.index,), thread_name_prefix="zarkload-fetch-device") as pool, \
                _s3_watch.group().entered() as group:
            futures = [pool.submit(group.run, _copy_piece, f, info, off, n, addresses[info.name],
                                   target, staging) for info, off, n in raw]
            futures += [pool.submit(group.run, _decode_stored, f, info, addresses[info.name],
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
        finished = not errors
    finally:
        staging.release(keep=finished)
    if errors:
        raise errors[0]


def _copy_piece(f: OpenContainer, info: TensorInfo, offset: int, n: int, address: int,
                target: Device, staging: _Staging) -> None:
    """Bytes offset..offset+n of raw tensor `info`: one ranged read into a
    staging buffer, then a copy to the device."""
    buffer = staging.take(info.name)
    try:
        view = memoryview((ctypes.c_ubyte * n).from_address(buffer.address)).cast("B")
        try:
            ranged(f).read_ranges([(f.header_length + info.payload_offset + offset, view)])
        finally:
            view.release()
        status = _native.copy_host_to_device(address + offset, buffer.address, n)
        if status != 0:
            raise ZarkError(f"{f.path}: tensor {info.name}: copy of {n} bytes at byte {offset} "
                            f"to {target} failed (runtime status {status})")
    finally:
        staging.give_back(buffer)


class _Staging:
    """Pinned host buffers of `size` bytes for one load, taken from those
    earlier loads onto the same device kept, else made on demand, and reused
    within the load; release() keeps them for the next load or frees them."""

    def __init__(self, path: str, size: int, target: Device):
        self._path, self._size = path, size
        self._key = ("staging", target.index)
        self._lock = threading.Lock()
        self._free: list[Any] = []
        self._all: list[tuple[int, Any]] = []

    def take(self, name: str) -> Any:
        with self._lock:
            if self._free:
                return self._free.pop()
        kept = pinned_pool.take(self._key, self._size)
        if kept is None:
            try:
                kept = self._size, _native.device_memory.allocate_pinned(self._size)
            except RuntimeError as e:
                raise ZarkError(f"{self._path}: tensor {name}: cannot allocate a pinned staging "
                                f"buffer of {self._size} bytes: {e}") from None
        with self._lock:
            self._all.append(kept)
        return kept[1]

    def give_back(self, buffer: Any) -> None:
        with self._lock:
            self._free.append(buffer)

    def release(self, keep: bool = False) -> None:
        """Hands every buffer to the process's pool when `keep` (after a load
        that succeeded), else frees them now."""
        with self._lock:
            held, self._all = self._all, []
            self._free.clear()
        for size, buffer in held:
            if keep:
                pinned_pool.give_back(self._key, size, buffer, buffer.release)
            else:
                buffer.release()
