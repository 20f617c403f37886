"""How the tensors of an open container get from its file into arrays.

A load is planned first and carried out after. Planning checks every size
against the file before any memory is reserved, makes the arrays, and turns
each tensor into work for a byte source:

- raw tensors lying next to each other are read with one request into one
  block of memory, and their arrays are views of it;
- other raw tensors, checksummed ones included, are read straight into their
  own arrays (a checksum is taken over the bytes as they arrive);
- compressed and chunked tensors go through the decoders.

A mapped load (see FileMapping) makes raw tensors views of a mapping of the
file instead of reading them; only their checksums, when verified, cost a
pass over their bytes, and every other tensor is decoded as above.

The work is spread over a few lanes by bytes; each lane is one thread and
hands all its reads to the source in one call. A small load runs on the
calling thread alone; a larger one runs its first lane there and the others
on threads the process keeps for them, so even the load of one tensor of a
few MiB is worth splitting over the cores. The byte source (an open
descriptor here) and the place arrays are made are separate objects, so
either can be replaced.
"""

from __future__ import annotations

import concurrent.futures
import errno
import mmap
import os
import threading
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np

from .. import _native
from ..format.constants import CHUNKED, COMPRESSED
from ..format.dtypes import MAX_RANK, numpy_dtype
from ..format.records import CHUNK_KEYS, Record
from .slicing import chunk_groups
from .._errors import CorruptFileError, ZarkError, wrap


# Raw tensors below this size share a block with their neighbours.
SMALL_TENSOR = 1 << 20
# Largest block a run of small neighbours is read into.
BLOCK_LIMIT = 16 << 20
# Padding between neighbours that is read along with them rather than
# splitting the run.
MAX_GAP = 4096
# Raw tensors are split into pieces no smaller than this across lanes.
READ_PIECE = 4 << 20
# A load of fewer bytes than this runs on the calling thread: handing work
# to another thread costs more than it would save.
INLINE_BYTES = 4 << 20
# The most lanes of loads that run at once on the kept threads (a thread is
# started only when every kept one is busy).
_MAX_WORKERS = 64
# Every ZSTD block has a 3-byte header and decodes to at most 128 KiB, so n
# stored bytes never decode to more than (n // 3 + 1) * 128 KiB.
_ZSTD_BLOCK_HEADER, _ZSTD_BLOCK_OUTPUT = 3, 128 << 10
_ZERO = bytes(32)
# The kinds of work a lane does, named by its lists.
READ, CHECK, DECODE = "reads", "checks", "decodes"
_F4 = np.dtype(np.uint8)


def decodable_nbytes(stored_nbytes: int) -> int:
    """The most bytes `stored_nbytes` of ZSTD frames can decode to."""
    return (stored_nbytes // _ZSTD_BLOCK_HEADER + 1) * _ZSTD_BLOCK_OUTPUT


def check_sizes(path: str, r: Record) -> None:
    """Refuses a tensor whose claimed size its stored bytes cannot back, or
    whose shape no array can take, before any memory is reserved for it."""
    if len(r.shape) > MAX_RANK:
        raise ZarkError(f"{path}: tensor {r.name} has {len(r.shape)} dimensions; "
                        f"arrays hold at most {MAX_RANK}")
    if r.storage_format == CHUNKED:
        pieces = [(c.logical_size, c.stored_size, c.flags) for c in r.chunk_records()]
    else:
        pieces = [(r.logical_nbytes, r.stored_nbytes, r.flags)]
    for logical, stored, flags in pieces:
        if flags & COMPRESSED:
            if logical > decodable_nbytes(stored):
                raise CorruptFileError(f"{path}: tensor {r.name} claims {logical} bytes, more "
                                       f"than its {stored} stored bytes can decode to")
        elif logical != stored:
            raise CorruptFileError(f"{path}: tensor {r.name} stored size differs from logical "
                                   f"size")


class HostArrays:
    """Makes the NumPy arrays a load fills."""

    def __init__(self) -> None:
        self._dtypes: dict[str, np.dtype] = {"F4": _F4}

    def _dtype(self, name: str) -> np.dtype:
        dtype = self._dtypes.get(name)
        if dtype is None:
            dtype = self._dtypes[name] = numpy_dtype(name)
        return dtype

    def _shape(self, r: Record) -> tuple | list:
        return (r.logical_nbytes,) if r.dtype == "F4" else r.shape

    def array(self, path: str, r: Record) -> np.ndarray:
        try:
            return np.empty(self._shape(r), dtype=self._dtype(r.dtype))
        except (ValueError, OverflowError) as e:
            raise ZarkError(f"{path}: tensor {r.name}: shape {tuple(r.shape)} cannot be "
                            f"held in an array ({e})") from None
        except MemoryError:
            raise ZarkError(f"{path}: tensor {r.name}: cannot allocate {r.logical_nbytes} bytes "
                            f"for its array") from None

    def block(self, nbytes: int) -> np.ndarray:
        return np.empty(nbytes, dtype=np.uint8)

    def alignment(self, dtype: str) -> int:
        """What a view's offset into a block must be a multiple of."""
        return self._dtype(dtype).alignment

    def view(self, block: np.ndarray, start: int, r: Record) -> np.ndarray:
        return np.ndarray(self._shape(r), self._dtype(r.dtype), block, start)


class FdSource:
    """The bytes of one open file, read through its descriptor only.

    `fd` is borrowed: whoever opened it keeps it open while work runs.
    """

    def __init__(self, fd: int, path: str, header_length: int):
        self.fd, self.path, self.header_length = fd, path, header_length

    def read(self, reads: list[tuple]) -> None:
        """(name, payload_offset, nbytes, checksum_type, checksum, address) reads."""
        base = self.header_length
        absolute = [(n, base + off, size, kind, digest, address)
                    for n, off, size, kind, digest, address in reads]
        try:
            _native.read_payloads_fd(self.fd, self.path, absolute)
        except RuntimeError as e:
            raise wrap(e, self.path) from e

    def decode(self, r: Record, address: int) -> None:
        try:
            if r.storage_format == CHUNKED:
                chunks = [dict(zip(CHUNK_KEYS, c)) for c in r.chunk_records()]
                _native.decode_chunks_fd(self.fd, self.path, r.name, self.header_length, chunks,
                                     r.logical_nbytes, r.shuffle_elem_size, address, False)
            else:
                _native.decode_payload_fd(self.fd, self.path, r.name, self.header_length + r.payload_offset,
                                      r.stored_nbytes, r.logical_nbytes, r.flags, r.codec, r.shuffle_elem_size,
                                      r.checksum_type, r.checksum, address, False)
        except RuntimeError as e:
            raise wrap(e, self.path, r.name) from e


    def verify(self, checks: list[tuple]) -> None:
        """Checks the digests of (name, 0, nbytes, checksum_type, checksum,
        address) ranges already in memory at their addresses."""
        try:
            _native.verify_payloads_memory(self.path, checks)
        except RuntimeError as e:
            raise wrap(e, self.path) from e


class FileMapping:
    """Copy-on-write mappings of a container for one mapped load: the pages
    its raw tensors span, mapped once and shared by the views made of them.

    Raw tensors become views of the mapping, so their pages come from the
    page cache as they are touched and every process mapping the same file
    shares them. The views are handed out read-only; a caller that makes one
    writeable again writes to a private copy of the page, never to the file,
    and never to what another load returns: each load maps the file afresh.
    Each view keeps the mapping alive through its base, so closing the file
    or dropping the other arrays leaves it valid.

    The mapping is made through the descriptor the container was parsed
    from, so it shows the same file even when the path has been replaced
    since. The file's size is checked against the size it was opened with
    when the load starts, so a file cut short since is refused before any
    page is touched. A file cut short by someone else while a mapping of it
    lives makes access to the lost pages fail with SIGBUS, as with any
    mapped file.
    """

    def __init__(self, fd: int, path: str, size: int, header_length: int):
        self.path, self.size, self.header_length = path, size, header_length
        self._fd = fd
        try:
            now = os.fstat(fd).st_size
        except OSError as e:
            raise ZarkError(f"{path}: cannot map the file ({e})") from None
        if now < size:
            raise CorruptFileError(f"{path}: cannot map the file: it has {now} bytes, {size} "
                                   f"when it was opened (cut short since)")
        self._bytes = np.empty(0, np.uint8)
        self._start = 0  # the file offset of self._bytes[0]
        self._arrays = HostArrays()

    def map(self, records: Sequence[Record]) -> None:
        """Maps the pages that raw `records` (each with bytes) lie in.
        REQUIRES: the descriptor is still open."""
        if not records:
            return
        base = self.header_length
        first = min(r.payload_offset for r in records) + base
        last = min(self.size, max(r.payload_offset + r.logical_nbytes for r in records) + base)
        start = min(first, last) // mmap.ALLOCATIONGRANULARITY * mmap.ALLOCATIONGRANULARITY
        if last <= start:
            return  # every payload lies past the end; view() says so
        try:
            mapped = mmap.mmap(self._fd, last - start, flags=mmap.MAP_PRIVATE,
                               prot=mmap.PROT_READ | mmap.PROT_WRITE, offset=start)
        except (OSError, ValueError) as e:
            hint = ("; every mapped load holds a mapping of its own while its arrays live, "
                    "and the process may hold no more (vm.max_map_count): load many tensors "
                    "in one call" if getattr(e, "errno", None) == errno.ENOMEM else "")
            raise ZarkError(f"{self.path}: cannot map the file ({e}){hint}") from None
        self._bytes, self._start = np.frombuffer(mapped, dtype=np.uint8), start

    def view(self, r: Record) -> np.ndarray:
        """The read-only view of raw record `r`'s bytes, which map() covered."""
        start = self.header_length + r.payload_offset
        if start + r.logical_nbytes > self.size:
            raise ZarkError(f"{self.path}: tensor {r.name} payload lies past the end of the "
                            f"file")
        array = self._arrays.view(self._bytes, start - self._start, r)
        array.flags.writeable = False
        return array


@dataclass
class Lane:
    """The work of one thread: reads handed over in one call, then checks of
    mapped bytes, then decodes."""

    nbytes: int = 0
    reads: list[tuple] = field(default_factory=list)
    checks: list[tuple] = field(default_factory=list)
    decodes: list[tuple[Record, int]] = field(default_factory=list)

    def run(self, source: FdSource) -> None:
        if self.reads:
            source.read(self.reads)
        if self.checks:
            source.verify(self.checks)
        for record, address in self.decodes:
            source.decode(record, address)


class _Workers:
    """The threads kept for the lanes of loads, made on first use. A child
    made by fork has none of its parent's threads, so it starts afresh.
    The lanes they run never wait for other lanes, so loads sharing them
    can only wait for each other's work, never deadlock."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None

    def pool(self) -> concurrent.futures.ThreadPoolExecutor:
        with self._lock:
            if self._pool is None:
                self._pool = concurrent.futures.ThreadPoolExecutor(
                    max_workers=_MAX_WORKERS, thread_name_prefix="zarkload-lane")
            return self._pool

    def forget(self) -> None:
        self._lock = threading.Lock()
        self._pool = None


_workers = _Workers()
os.register_at_fork(after_in_child=_workers.forget)


def _wait_for_all(futures: list[concurrent.futures.Future]) -> None:
    """Waits until every future is done, even through an interrupt, which is
    raised once they are: a lane must never outlive the arrays it fills."""
    interrupted: BaseException | None = None
    while True:
        try:
            concurrent.futures.wait(futures)
            break
        except BaseException as e:
            interrupted = interrupted or e
    if interrupted is not None:
        raise interrupted


@dataclass
class Plan:
    arrays: dict[str, np.ndarray]
    lanes: list[Lane]

    def run(self, source: FdSource) -> None:
        busy = [lane for lane in self.lanes if lane.reads or lane.checks or lane.decodes]
        if len(busy) <= 1:
            for lane in busy:
                lane.run(source)
            return
        pool = _workers.pool()
        futures = [pool.submit(lane.run, source) for lane in busy[1:]]
        errors: list[BaseException] = []
        try:
            busy[0].run(source)
        except BaseException as e:
            errors.append(e)
        finally:
            _wait_for_all(futures)
        errors += [error for future in futures if (error := future.exception()) is not None]
        if errors:
            raise errors[0]


def plan_load(path: str, records: Sequence[Record], threads: int,
              arrays_from: HostArrays, mapping: FileMapping | None = None,
              verify: bool = True) -> Plan:
    """Checks sizes, makes the arrays and spreads the work over lanes.

    `records` are tensor records, each tensor once. With a `mapping`
    (whose offsets start `header_length` bytes before the payloads), raw
    tensors are views of it, their checksums verified unless `verify` is
    False."""
    if len(records) == 1 and mapping is None and (
            threads == 1 or records[0].logical_nbytes < INLINE_BYTES):
        if (plan := _one_raw_tensor(path, records[0], arrays_from)) is not None:
            return plan
    for r in records:
        # Raw tensors of a few dimensions, by far the most common, pass as they are.
        if (r.flags or r.logical_nbytes != r.stored_nbytes or len(r.shape) > MAX_RANK
                or r.storage_format == CHUNKED):
            check_sizes(path, r)
    arrays: dict[str, np.ndarray] = {}
    work: list[tuple[int, str, tuple]] = []  # (bytes, READ/CHECK/DECODE, what)
    lane_count = max(1, threads)

    # Raw: flags, codec 0 and stored == logical (checked above), not chunked.
    direct = [r for r in records if r.flags == 0 and r.storage_format != CHUNKED]
    if mapping is not None:
        work += _map_raw(mapping, direct, arrays, arrays_from, verify)
        direct = []
    shared = sorted((r for r in direct if r.checksum_type == 0 and 0 < r.logical_nbytes
                     < SMALL_TENSOR), key=lambda r: r.payload_offset)
    for run in _runs(shared, arrays_from):
        if len(run) == 1:
            continue  # read into its own array below
        start = run[0].payload_offset
        span = run[-1].payload_offset + run[-1].logical_nbytes - start
        block = arrays_from.block(span)
        for r in run:
            arrays[r.name] = arrays_from.view(block, r.payload_offset - start, r)
        name = f"{run[0].name} (and {len(run) - 1} tensors after it)"
        work.append((span, READ, (name, start, span, 0, _ZERO, block.ctypes.data)))

    for r in direct:
        name, n = r.name, r.logical_nbytes
        if name in arrays:
            continue
        array = arrays[name] = arrays_from.array(path, r)
        if n == 0 and r.checksum_type == 0:
            continue
        address = array.ctypes.data
        if r.checksum_type == 0 and n > READ_PIECE:
            piece = max(READ_PIECE, -(-n // lane_count))
            for off in range(0, n, piece):
                length = min(piece, n - off)
                work.append((length, READ, (name, r.payload_offset + off, length, 0, _ZERO,
                                            address + off)))
        else:
            # A checksum is verified whatever the logical size, even 0.
            work.append((n, READ, (name, r.payload_offset, n, r.checksum_type, r.checksum, address)))

    for r in records:
        if r.name in arrays:
            continue
        array = arrays[r.name] = arrays_from.array(path, r)
        # Every tensor with stored bytes or a checksum is decoded, whatever
        # its logical size.
        if r.stored_nbytes or r.logical_nbytes or r.checksum_type or r.chunks:
            for part, address in _chunk_runs(r, array.ctypes.data, lane_count):
                work.append((max(part.logical_nbytes, part.stored_nbytes), DECODE, (part, address)))

    return Plan({r.name: arrays[r.name] for r in records}, _lanes(work, lane_count))


def _one_raw_tensor(path: str, r: Record, arrays_from: HostArrays) -> Plan | None:
    """The plan of a load of one raw tensor on one thread (the common `get`),
    made without the general planner's passes; None for any other tensor."""
    if r.flags or r.storage_format == CHUNKED or r.logical_nbytes != r.stored_nbytes or len(r.shape) > MAX_RANK:
        return None
    array = arrays_from.array(path, r)
    lane = Lane(r.logical_nbytes)
    if r.logical_nbytes or r.checksum_type:
        lane.reads.append((r.name, r.payload_offset, r.logical_nbytes, r.checksum_type, r.checksum,
                           array.ctypes.data))
    return Plan({r.name: array}, [lane])


def _map_raw(mapping: FileMapping, direct: list[Record], arrays: dict[str, np.ndarray],
             arrays_from: HostArrays, verify: bool) -> list[tuple[int, str, tuple]]:
    """Views of the mapping for the raw records `direct`, put into `arrays`;
    returns the checks of their checksums as work."""
    checks = []
    mapping.map([r for r in direct if r.logical_nbytes])
    for r in direct:
        n = r.logical_nbytes
        if n == 0:
            array = arrays[r.name] = arrays_from.array(mapping.path, r)
            array.flags.writeable = False
        else:
            array = arrays[r.name] = mapping.view(r)
        if verify and r.checksum_type:
            # A checksum is verified whatever the logical size, even 0.
            checks.append((n, CHECK, (r.name, 0, n, r.checksum_type, r.checksum,
                                      array.ctypes.data)))
    return checks


def _chunk_runs(r: Record, address: int, lane_count: int) -> list[tuple[Record, int]]:
    """A chunked tensor as up to `lane_count` runs of neighbouring chunks, each
    a record of its own (offsets counted from the run's first chunk) with the
    address its bytes go to, so that the lanes decode one large tensor
    together. Any other record is one piece."""
    if r.storage_format != CHUNKED or lane_count == 1 or len(r.chunks) < 2:
        return [(r, address)]
    chunks = sorted((dict(zip(CHUNK_KEYS, c)) for c in r.chunks),
                    key=lambda c: c["logical_offset"])
    runs = []
    for group in chunk_groups(chunks, lane_count):
        base = group[0]["logical_offset"]
        part = r._replace(
            chunks=tuple(tuple(c[k] - base if k == "logical_offset" else c[k]
                               for k in CHUNK_KEYS) for c in group),
            logical_nbytes=sum(c["logical_size"] for c in group),
            stored_nbytes=sum(c["stored_size"] for c in group))
        runs.append((part, address + base))
    return runs


def _lanes(work: list[tuple[int, str, tuple]], lane_count: int) -> list[Lane]:
    """Spreads the work over lanes, largest pieces first, each to the lane
    with the fewest bytes; a small load gets one lane."""
    if sum(w[0] for w in work) < INLINE_BYTES:
        lane_count = 1
    lanes = [Lane() for _ in range(min(lane_count, max(1, len(work))))]
    if len(lanes) > 1:
        work = sorted(work, key=lambda w: -w[0])
    for nbytes, kind, item in work:
        lane = lanes[0] if len(lanes) == 1 else min(lanes, key=lambda lane: lane.nbytes)
        lane.nbytes += nbytes
        getattr(lane, kind).append(item)
    for lane in lanes:
        lane.reads.sort(key=lambda r: r[1])  # file order within a lane
    return lanes


def _runs(records: list[Record], arrays_from: HostArrays) -> list[list[Record]]:
    """Splits raw records sorted by offset into runs read as one block each.
    A run holds neighbours no further apart than MAX_GAP, at offsets that
    keep every view aligned for its element type, within BLOCK_LIMIT."""
    runs: list[list[Record]] = []
    run: list[Record] = []
    start = end = 0
    alignments: dict[str, int] = {}
    for r in records:
        offset = r.payload_offset
        align = alignments.get(r.dtype)
        if align is None:
            align = alignments[r.dtype] = arrays_from.alignment(r.dtype)
        if (run and offset - end <= MAX_GAP and (offset - start) % align == 0
                and offset + r.logical_nbytes - start <= BLOCK_LIMIT):
            run.append(r)
        else:
            if run:
                runs.append(run)
            run, start = [r], offset
        end = offset + r.logical_nbytes
    if run:
        runs.append(run)
    return runs
