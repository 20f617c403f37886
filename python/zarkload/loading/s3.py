"""ZARK containers read from S3-compatible object storage.

The header comes from ranged GETs (a first block and the tail, grown until
the parse has every byte it needs), and payloads arrive through many
concurrent ranged GETs, raw tensors straight into their arrays, encoded ones
into a buffer the native decoders consume with the same checksum checks as
for files. Every GET carries the ETag seen at open (If-Match), so a replaced
object fails the load instead of mixing old and new bytes.

Device loads lay device memory out exactly as for a local file (arenas from
device._Allocation, each tensor 256-byte aligned). Raw tensors arrive in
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
import contextlib
import ctypes
import mmap
import os
import threading
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .. import _native
from .._errors import ZarkError, wrap
from ..format.constants import CHUNKED
from ..format.dtypes import array_for
from ..format.records import Record, TensorInfo
from ..sources import s3_watch as _s3_watch
from ..sources.s3 import IN_FLIGHT_PARTS, ByteBudget, PinnedObject, S3Options
from ..sources.s3_watch import abort_on_interrupt
from .container import ZarkFile
from .distributed import load_for
from .device import Device, DeviceTensor, load_into_arenas, parse_device, pinned_pool

# The first GET of a header; the parse asks for more when the directories
# run past it.
_FIRST_HEADER_BLOCK = 1 << 20
# The tail GET: the overlay trailer and, usually, its body.
_TAIL_BLOCK = 64 << 10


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


@dataclass(frozen=True)
class _Block:
    offset: int
    data: np.ndarray


class _RecordIndex:
    """The tensor directory of a parsed description, answering the look-ups
    ZarkFile makes of its native index."""

    def __init__(self, records: Iterable[tuple]):
        self._records = list(records)
        self._names = [Record.of(r).name for r in self._records]
        self._positions = {name: i for i, name in enumerate(self._names)}

    def names(self) -> list[str]:
        return list(self._names)

    def find(self, name: object) -> int:
        return self._positions.get(name, -1) if isinstance(name, str) else -1

    def record(self, position: int) -> tuple:
        return self._records[position]

    def __len__(self) -> int:
        return len(self._records)


class S3ZarkFile(ZarkFile):
    """An open ZARK container in object storage, read as of the ETag seen at open.

    Offers the reading side of :class:`zarkload.ZarkFile` (keys, info, get,
    load, metadata and the directory properties, which it inherits) over
    ranged GETs instead of a descriptor.
    """

    def __init__(self, url: str, storage_options: Mapping[str, Any] | None = None):
        self.path = url
        self.options = S3Options.resolve(storage_options)
        # Nothing local: every byte comes from the pinned object, and every
        # load that would read a descriptor is replaced here.
        self._object = PinnedObject(url, self.options)
        try:
            description = self._parse()
        except BaseException:
            self._object.close()
            raise
        self._attach(self._object, description, _RecordIndex(description["tensor_records"]))

    @property
    def etag(self) -> str:
        return self._object.etag

    # -- header --
    def _parse(self) -> dict[str, Any]:
        size = self._object.size
        head_len = min(size, _FIRST_HEADER_BLOCK)
        tail_len = min(size - head_len, _TAIL_BLOCK)
        head = np.empty(head_len, dtype=np.uint8)
        tail = np.empty(tail_len, dtype=np.uint8)
        self._object.read_ranges([(0, memoryview(head)), (size - tail_len, memoryview(tail))])
        blocks = [_Block(0, head)] + ([_Block(size - tail_len, tail)] if tail_len else [])
        fetched = head_len + tail_len
        while True:
            try:
                description, offset, length = _native.parse_metadata_blocks(
                    [(b.offset, b.data.ctypes.data, b.data.size) for b in blocks], size,
                    self.path)
            except RuntimeError as e:
                raise wrap(e, self.path) from e
            if description is not None:
                return description
            head = blocks[0].data
            if offset <= head.size:
                # The directories run on: grow the head to at least twice its size.
                new_len = min(size, max(offset + length, 2 * head.size))
                grown = np.empty(new_len, dtype=np.uint8)
                grown[:head.size] = head
                more = new_len - head.size
                if fetched + more > self.options.max_header_bytes:
                    raise self._too_large()
                self._object.read_ranges([(head.size, memoryview(grown[head.size:]))])
                blocks[0] = _Block(0, grown)
                fetched += more
            else:
                if fetched + length > self.options.max_header_bytes:
                    raise self._too_large()
                blocks.append(_Block(offset, self._object.fetch(offset, length)))
                fetched += length

    def _too_large(self) -> ZarkError:
        return ZarkError(f"{self.path}: header and overlay exceed "
                         f"{self.options.max_header_bytes} bytes (storage option max_header_bytes)")

    # -- loading --
    # Object storage has no mapping to load from, so neither takes mmap or verify.
    def get(self, name: str, *, device: Any = "cpu") -> np.ndarray:  # type: ignore[override]
        return self.load([name], device=device)[name]

    def load(self, names: Iterable[str] | None = None, *,  # type: ignore[override]
             device: Any = "cpu", threads: int | None = None, process_group: Any = None,
             split: Mapping[str, int] | None = None
             ) -> dict[str, np.ndarray] | dict[str, Any]:
        """New arrays for `names` (all tensors by default), or DeviceTensor
        objects for a GPU `device`.

        Raw tensors are fetched straight into their arrays (for a device,
        through pinned staging buffers copied into its memory); encoded ones
        into buffers the native decoders verify and decode. Many encoded
        tensors are fetched at once (their stored bytes in memory stay within
        a budget); `threads` bounds the decoders running at once.
        `process_group` and `split` are as for ZarkFile.load.
        """
        if process_group is not None or split is not None:
            return load_for(self, names, process_group=process_group, split=split,
                            device=device, threads=threads)
        if device != "cpu" and (target := parse_device(device)) is not None:
            with self.lease():
                return _load_onto_device(self, names, target, threads)
        with self.lease():
            return self._load(names, threads)

    def _load(self, names: Iterable[str] | None, threads: int | None) -> dict[str, np.ndarray]:
        infos = [self.info(n) for n in (self.keys() if names is None else names)]
        threads = threads or min(4, os.cpu_count() or 1)
        if threads < 1:
            raise ValueError("threads must be at least 1")
        arrays = {info.name: array_for(info.dtype, info.shape) for info in infos}
        self.fetch_into(infos, {name: a.reshape(-1).view(np.uint8) for name, a in arrays.items()},
                         threads)
        return arrays

    def fetch_into(self, infos: list[TensorInfo], destinations: dict[str, np.ndarray],
                    threads: int) -> None:
        """Fills each tensor's destination (a uint8 array of its logical size):
        raw tensors by concurrent ranged GETs straight into it, the others
        decoded from fetched stored bytes on at most `threads` threads."""
        raw = [i for i in infos if i.is_raw and i.logical_nbytes]
        encoded = [i for i in infos if not i.is_raw and i.logical_nbytes]
        ranges = [(self.header_length + i.payload_offset, memoryview(destinations[i.name]))
                  for i in raw]
        budget = StoredBytes(IN_FLIGHT_PARTS * self.options.part_size)
        with concurrent.futures.ThreadPoolExecutor(
                max_workers=self.options.concurrency,
                thread_name_prefix="zarkload-s3-fetch") as fetchers, \
                concurrent.futures.ThreadPoolExecutor(
                    max_workers=threads, thread_name_prefix="zarkload-s3-decode") as decoders, \
                _s3_watch.group().entered() as group:
            futures = [fetchers.submit(group.run, self._decode_stored, i,
                                       destinations[i.name].ctypes.data, budget, decoders,
                                       False, run)
                       for i in encoded for run in self._runs(i)]
            errors = []
            try:
                self._object.read_ranges(ranges)
                concurrent.futures.wait(futures)
            except BaseException as e:
                abort_on_interrupt(e)
                errors.append(e)
                for f in futures:
                    f.cancel()
            concurrent.futures.wait(futures)
            errors += [err for f in futures if not f.cancelled() and (err := f.exception())]
        if errors:
            raise errors[0]

    def _stored_span(self, info: TensorInfo) -> tuple[int, int]:
        """Object offsets start..end of a tensor's stored bytes."""
        base = self.header_length
        if info.storage_format == CHUNKED:
            if not info.chunks:
                return base, base
            return (min(base + c["payload_offset"] for c in info.chunks),
                    max(base + c["payload_offset"] + c["stored_size"] for c in info.chunks))
        return base + info.payload_offset, base + info.payload_offset + info.stored_nbytes

    def _runs(self, info: TensorInfo) -> Sequence[list[dict[str, Any]] | None]:
        """A chunked tensor's chunks in runs of about a part's stored bytes,
        each fetched and decoded on its own, so that one run decodes while
        the next arrives and a large tensor is never held whole in its
        stored form; [None] (the whole payload at once) for any other."""
        if info.storage_format != CHUNKED or not info.chunks:
            return [None]
        runs: list[list[dict[str, Any]]] = [[]]
        stored = 0
        for c in info.chunks:
            if runs[-1] and stored + c["stored_size"] > self.options.part_size:
                runs.append([])
                stored = 0
            runs[-1].append(dict(c))
            stored += c["stored_size"]
        return runs

    def _decode_stored(self, info: TensorInfo, destination: int, budget: StoredBytes,
                       decoders: threading.BoundedSemaphore, on_device: bool = False,
                       run: list[dict[str, Any]] | None = None) -> None:
        """Fetches a tensor's stored bytes and decodes them to `destination`
        (host memory, or device memory when `on_device`); only the chunks
        `run` of a chunked tensor, when given."""
        if run is not None:
            base = run[0]["logical_offset"]
            chunks = [{**c, "logical_offset": c["logical_offset"] - base} for c in run]
            start = min(self.header_length + c["payload_offset"] for c in run)
            end = max(self.header_length + c["payload_offset"] + c["stored_size"] for c in run)
            with budget.fetched(self._object, start, end - start) as stored:
                _decode_on(decoders, self._decode_fetched, info, stored, start, chunks,
                           sum(c["logical_size"] for c in run), destination + base, on_device)
            return
        start, end = self._stored_span(info)
        with budget.fetched(self._object, start, end - start) as stored:
            _decode_on(decoders, self._decode_fetched, info, stored, start,
                       [dict(c) for c in info.chunks], info.logical_nbytes, destination,
                       on_device)

    def _decode_fetched(self, info: TensorInfo, stored: np.ndarray, start: int,
                        chunks: list[dict[str, Any]], logical_nbytes: int, destination: int,
                        on_device: bool) -> None:
        """Decodes stored bytes fetched from object offset `start`: the run
        `chunks` of a chunked tensor, or the whole payload of any other."""
        try:
            if info.storage_format == CHUNKED:
                _native.decode_chunks_memory(
                    stored.ctypes.data, stored.size, start, self.path, info.name,
                    self.header_length, chunks, logical_nbytes, info.shuffle_elem_size,
                    destination, on_device)
            else:
                _native.decode_payload_memory(
                    stored.ctypes.data, stored.size, self.path, info.name, info.stored_nbytes,
                    info.logical_nbytes, info.flags, info.codec, info.shuffle_elem_size,
                    info.checksum_type, info.checksum, destination, on_device)
        except RuntimeError as e:
            raise wrap(e, self.path, info.name) from e

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} tensors"
        return f"<zarkload.S3ZarkFile {self.path!r} ({state})>"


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
    def fetched(self, source: PinnedObject, start: int, length: int) -> Iterator[np.ndarray]:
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


def _load_onto_device(f: S3ZarkFile, names: Iterable[str] | None, target: Device,
                 threads: int | None = None) -> dict[str, DeviceTensor]:
    """Device tensors for `names` (all by default) of the open object `f`;
    `threads` bounds the decoders running at once."""

    def fill(_: Any, infos: list[TensorInfo], addresses: dict[str, int], threads: int) -> None:
        budget = StoredBytes(IN_FLIGHT_PARTS * f.options.part_size)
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
    staging = _Staging(f.path, max((n for *_, n in raw), default=0), target)
    errors: list[BaseException] = []
    finished = False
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
        finished = not errors
    finally:
        staging.release(keep=finished)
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
