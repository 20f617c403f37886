"""How the tensors of an open container get from its file into arrays.

A load is planned first and carried out after. Planning checks every size
against the file before any memory is reserved, makes the arrays, and turns
each tensor into work for a byte source:

- raw tensors lying next to each other are read with one request into one
  block of memory, and their arrays are views of it;
- other raw tensors, checksummed ones included, are read straight into their
  own arrays (a checksum is taken over the bytes as they arrive);
- compressed and chunked tensors go through the decoders.

The work is spread over a few lanes by bytes; each lane is one thread and
hands all its reads to the source in one call. A small load runs on the
calling thread alone. The byte source (an open descriptor here) and the place
arrays are made are separate objects, so either can be replaced.
"""

from __future__ import annotations

import concurrent.futures
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _native, cpp
from ._dtypes import numpy_dtype
from ._errors import ZarkError, wrap

if TYPE_CHECKING:
    from ._container import TensorInfo

CHUNKED = "chunked_raw_dense"
COMPRESSED = 1

# Raw tensors below this size share a block with their neighbours.
SMALL_TENSOR = 1 << 20
# Largest block a run of small neighbours is read into.
BLOCK_LIMIT = 16 << 20
# Padding between neighbours that is read along with them rather than
# splitting the run.
MAX_GAP = 4096
# Views into a block start at multiples of this, so every array is aligned
# for its element type.
VIEW_ALIGNMENT = 16
# Raw tensors are split into pieces no smaller than this across lanes.
READ_PIECE = 32 << 20
# A load of fewer bytes than this runs on the calling thread: starting
# threads costs more than they would save.
INLINE_BYTES = 16 << 20
# NumPy arrays hold at most this many dimensions.
MAX_RANK = 64
# Every ZSTD block has a 3-byte header and decodes to at most 128 KiB, so n
# stored bytes never decode to more than (n // 3 + 1) * 128 KiB.
_ZSTD_BLOCK_HEADER, _ZSTD_BLOCK_OUTPUT = 3, 128 << 10


def decodable_nbytes(stored_nbytes: int) -> int:
    """The most bytes `stored_nbytes` of ZSTD frames can decode to."""
    return (stored_nbytes // _ZSTD_BLOCK_HEADER + 1) * _ZSTD_BLOCK_OUTPUT


def is_direct(info: TensorInfo) -> bool:
    """Whether the stored bytes are the tensor's bytes (a checksum aside)."""
    return (info.storage_format != CHUNKED and info.flags == 0 and info.codec == 0
            and info.stored_nbytes == info.logical_nbytes)


def check_sizes(path: str, info: TensorInfo) -> None:
    """Refuses a tensor whose claimed size its stored bytes cannot back, or
    whose shape no array can take, before any memory is reserved for it."""
    if len(info.shape) > MAX_RANK:
        raise ZarkError(f"{path}: tensor {info.name} has {len(info.shape)} dimensions; "
                        f"arrays hold at most {MAX_RANK}")
    if info.storage_format == CHUNKED:
        pieces = [(c["logical_size"], c["stored_size"], c["flags"]) for c in info.chunks]
    else:
        pieces = [(info.logical_nbytes, info.stored_nbytes, info.flags)]
    for logical, stored, flags in pieces:
        if flags & COMPRESSED:
            if logical > decodable_nbytes(stored):
                raise ZarkError(f"{path}: tensor {info.name} claims {logical} bytes, more than "
                                f"its {stored} stored bytes can decode to")
        elif logical != stored:
            raise ZarkError(f"{path}: tensor {info.name} stored size differs from logical size")


class HostArrays:
    """Makes the NumPy arrays a load fills."""

    def array(self, path: str, info: TensorInfo) -> np.ndarray:
        dtype = np.dtype(np.uint8) if info.dtype == "F4" else numpy_dtype(info.dtype)
        shape = (info.logical_nbytes,) if info.dtype == "F4" else info.shape
        try:
            return np.empty(shape, dtype=dtype)
        except (ValueError, OverflowError) as e:
            raise ZarkError(f"{path}: tensor {info.name}: shape {info.shape} cannot be held "
                            f"in an array ({e})") from None

    def block(self, nbytes: int) -> np.ndarray:
        return np.empty(nbytes, dtype=np.uint8)

    def view(self, path: str, block: np.ndarray, start: int, info: TensorInfo) -> np.ndarray:
        piece = block[start:start + info.logical_nbytes]
        if info.dtype == "F4":
            return piece
        return piece.view(numpy_dtype(info.dtype)).reshape(info.shape)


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

    def decode(self, info: TensorInfo, address: int) -> None:
        try:
            if info.storage_format == CHUNKED:
                cpp.decode_chunks_fd(self.fd, self.path, info.name, self.header_length,
                                     [dict(c) for c in info.chunks], info.logical_nbytes,
                                     info.shuffle_elem_size, address, False)
            else:
                cpp.decode_payload_fd(self.fd, self.path, info.name,
                                      self.header_length + info.payload_offset,
                                      info.stored_nbytes, info.logical_nbytes, info.flags,
                                      info.codec, info.shuffle_elem_size, info.checksum_type,
                                      info.checksum, address, False)
        except RuntimeError as e:
            raise wrap(e, self.path, info.name) from e


@dataclass
class Lane:
    """The work of one thread: reads handed over in one call, then decodes."""

    nbytes: int = 0
    reads: list[tuple] = field(default_factory=list)
    decodes: list[tuple[TensorInfo, int]] = field(default_factory=list)

    def run(self, source: FdSource) -> None:
        if self.reads:
            source.read(self.reads)
        for info, address in self.decodes:
            source.decode(info, address)


@dataclass
class Plan:
    arrays: dict[str, np.ndarray]
    lanes: list[Lane]

    def run(self, source: FdSource) -> None:
        busy = [lane for lane in self.lanes if lane.reads or lane.decodes]
        if len(busy) <= 1:
            for lane in busy:
                lane.run(source)
            return
        errors: list[BaseException] = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(busy)) as pool:
            # Every lane is waited for, so none outlives the arrays it fills.
            for future in [pool.submit(lane.run, source) for lane in busy]:
                if (error := future.exception()) is not None:
                    errors.append(error)
        if errors:
            raise errors[0]


_ZERO = bytes(32)


def plan_load(path: str, infos: Sequence[TensorInfo], threads: int,
              arrays_from: HostArrays) -> Plan:
    """Checks sizes, makes the arrays and spreads the work over lanes."""
    for info in infos:
        check_sizes(path, info)
    arrays: dict[str, np.ndarray] = {}
    work: list[tuple[int, Any]] = []  # (bytes, read tuple or (info, address))
    total = 0

    direct = [i for i in infos if is_direct(i)]
    shared = sorted((i for i in direct if i.checksum_type == 0 and 0 < i.logical_nbytes
                     < SMALL_TENSOR), key=lambda i: i.payload_offset)
    for run in _runs(shared):
        if len(run) == 1:
            continue  # read into its own array below
        start = run[0].payload_offset
        span = run[-1].payload_offset + run[-1].logical_nbytes - start
        block = arrays_from.block(span)
        for info in run:
            arrays[info.name] = arrays_from.view(path, block, info.payload_offset - start, info)
        name = f"{run[0].name} (and {len(run) - 1} tensors after it)"
        work.append((span, (name, start, span, 0, _ZERO, block.ctypes.data)))
        total += span

    lane_count = max(1, threads)
    for info in direct:
        if info.name in arrays:
            continue
        array = arrays[info.name] = arrays_from.array(path, info)
        n = info.logical_nbytes
        if n == 0 and info.checksum_type == 0:
            continue
        total += n
        address = array.ctypes.data
        if info.checksum_type == 0 and n > READ_PIECE:
            piece = max(READ_PIECE, -(-n // lane_count))
            for off in range(0, n, piece):
                length = min(piece, n - off)
                work.append((length, (info.name, info.payload_offset + off, length, 0, _ZERO,
                                      address + off)))
        else:
            work.append((n, (info.name, info.payload_offset, n, info.checksum_type,
                             info.checksum, address)))

    for info in infos:
        if info.name in arrays:
            continue
        array = arrays[info.name] = arrays_from.array(path, info)
        # Every tensor with stored bytes or a checksum is decoded, whatever
        # its logical size: a checksum is always verified.
        if info.stored_nbytes or info.logical_nbytes or info.checksum_type or info.chunks:
            work.append((max(info.logical_nbytes, info.stored_nbytes), (info, array.ctypes.data)))
            total += info.logical_nbytes

    if total < INLINE_BYTES:
        lane_count = 1
    lanes = [Lane() for _ in range(min(lane_count, max(1, len(work))))]
    for nbytes, item in sorted(work, key=lambda w: -w[0]) if len(lanes) > 1 else work:
        lane = min(lanes, key=lambda lane: lane.nbytes)
        lane.nbytes += nbytes
        if isinstance(item[0], str):
            lane.reads.append(item)
        else:
            lane.decodes.append(item)
    for lane in lanes:
        lane.reads.sort(key=lambda r: r[1])  # file order within a lane
    return Plan({info.name: arrays[info.name] for info in infos}, lanes)


def _runs(infos: list[TensorInfo]) -> list[list[TensorInfo]]:
    """Splits tensors sorted by offset into runs read as one block each."""
    runs: list[list[TensorInfo]] = []
    run: list[TensorInfo] = []
    start = end = 0
    for info in infos:
        offset = info.payload_offset
        if (run and offset - end <= MAX_GAP and (offset - start) % VIEW_ALIGNMENT == 0
                and offset + info.logical_nbytes - start <= BLOCK_LIMIT):
            run.append(info)
        else:
            if run:
                runs.append(run)
            run, start = [info], offset
        end = offset + info.logical_nbytes
    if run:
        runs.append(run)
    return runs
