"""Partial and parallel reads of a ZarkFile: row slices, segments, experts,
and the chunks of one large tensor decoded on several threads.

Every byte comes from the container's byte source: raw rows are read into
place through it, and a run of chunks is decoded straight from a local file's
descriptor or from its stored bytes fetched into memory, so a container in
object storage slices the same way with ranged GETs.

A row slice reads only the bytes of the rows asked for when the tensor is
stored raw, and decodes only the chunks that hold them when it is chunked.
A tensor stored as one compressed frame, or raw with a checksum, has to be
read whole to be decoded or verified; its slice is cut from the whole.
"""

from __future__ import annotations

import concurrent.futures
import math
from collections.abc import Iterable
from typing import Any

import numpy as np

from .. import _native
from .._errors import wrap
from ..format.constants import CHUNKED
from ..format.dtypes import numpy_dtype
from ..format.records import TensorInfo
from .interface import OpenContainer


# A chunked tensor is split across threads only in pieces of at least this
# many logical bytes; below it a thread costs more than it saves.
_MIN_PARALLEL_PIECE = 4 << 20


def _chunk_dict(chunk: dict[str, Any], base: int) -> dict[str, Any]:
    """A chunk for decode_chunks_fd, its logical offset counted from `base`."""
    d = dict(chunk)
    d["logical_offset"] -= base
    return d


def chunk_groups(chunks: list[dict[str, Any]], count: int) -> list[list[dict[str, Any]]]:
    """`chunks` (in logical order) cut into at most `count` runs of about equal
    logical size."""
    total = sum(c["logical_size"] for c in chunks)
    count = max(1, min(count, len(chunks), total // _MIN_PARALLEL_PIECE or 1))
    groups: list[list[dict[str, Any]]] = [[]]
    done = 0
    for c in chunks:
        if groups[-1] and done >= total * len(groups) / count:
            groups.append([])
        groups[-1].append(c)
        done += c["logical_size"]
    return groups


def decode_chunks(f: OpenContainer, info: TensorInfo, chunks: list[dict[str, Any]], address: int,
                  threads: int) -> None:
    """Decodes the contiguous run `chunks` of a chunked tensor to `address`,
    where the first chunk's logical bytes go; runs of chunks are decoded on up
    to `threads` threads at once, each without the interpreter lock."""
    if not chunks:
        return
    start = chunks[0]["logical_offset"]

    def run(group: list[dict[str, Any]]) -> None:
        base = group[0]["logical_offset"]
        size = sum(c["logical_size"] for c in group)
        decode_chunk_run(f, info, [_chunk_dict(c, base) for c in group], size,
                         address + base - start)

    groups = chunk_groups(chunks, threads)
    if len(groups) == 1:
        run(groups[0])
        return
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(groups) - 1) as pool:
        futures = [pool.submit(run, g) for g in groups[1:]]
        errors: list[BaseException] = []
        try:
            run(groups[0])
        except BaseException as e:  # the other runs still write into the array
            errors.append(e)
        errors += [err for fut in futures if (err := fut.exception()) is not None]
    if errors:
        raise errors[0]


# ---- row slices ------------------------------------------------------------------


class TensorSlice:
    """Lazy access to one tensor: ``f.get_slice(name)[a:b]`` loads only rows a..b.

    The first index may be an int or a slice; further indices are applied to
    the rows read. Anything else (Ellipsis, None, arrays) loads the whole
    tensor and indexes it.
    """

    def __init__(self, f: OpenContainer, info: TensorInfo, threads: int):
        self._file = f
        self._info = info
        self._threads = threads

    @property
    def shape(self) -> tuple[int, ...]:
        return self._info.shape

    @property
    def dtype(self) -> str:
        return self._info.dtype

    def __len__(self) -> int:
        if not self._info.shape:
            raise TypeError("len() of a scalar tensor")
        return self._info.shape[0]

    def __repr__(self) -> str:
        return f"<zarkload.TensorSlice {self._info.name!r} {self._info.dtype} {self._info.shape}>"

    def __getitem__(self, key: Any) -> np.ndarray:
        key = key if isinstance(key, tuple) else (key,)
        info = self._info
        first, rest = (key[0], key[1:]) if key else (slice(None), ())
        rows_addressable = bool(info.shape) and info.dtype != "F4"
        if not rows_addressable or not isinstance(first, (int, np.integer, slice)) \
                or isinstance(first, bool):
            return self._file.get(info.name)[key]
        n = info.shape[0]
        if isinstance(first, slice):
            start, stop, step = first.indices(n)
            picked = range(start, stop, step)
            if not picked:
                return self._rows(0, 0)[(slice(None),) + rest]
            lo, hi = min(picked), max(picked) + 1
            # The rows read run from the first row picked to the last, so the
            # same step over all of them picks them again. It stays a slice:
            # as an array it would broadcast with array indices in `rest`.
            return self._rows(lo, hi)[(slice(None, None, step),) + rest]
        index = int(first)
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError(f"index {int(first)} is out of range for {n} rows of {info.name}")
        return self._rows(index, index + 1)[(0,) + rest]

    def _rows(self, lo: int, hi: int) -> np.ndarray:
        """A new array holding rows lo..hi of the tensor."""
        info, f = self._info, self._file
        # The lease keeps the descriptor open (and close() waiting) while the
        # rows are read.
        with f.lease() as source:
            out = np.empty((hi - lo, *info.shape[1:]), dtype=numpy_dtype(info.dtype))
            row = math.prod(info.shape[1:]) * out.dtype.itemsize
            start, end = lo * row, hi * row
            if end == start:
                return out
            if info.is_raw:
                source.read_into(f.header_length + info.payload_offset + start,
                                 memoryview(out.reshape(-1).view(np.uint8)))
            elif info.storage_format == CHUNKED:
                _decode_range(f, info, out, start, end, self._threads)
            else:
                # One frame, or raw bytes under a checksum: decoded or verified whole.
                out[...] = f.get(info.name)[lo:hi]
            return out


def decode_chunk_run(f: OpenContainer, info: TensorInfo, chunks: list[dict[str, Any]],
                     logical_nbytes: int, address: int) -> None:
    """Decodes `chunks` (logical offsets counted from the first) to `address`:
    straight from a local file's descriptor, or from their stored bytes
    fetched from the container's source into memory."""
    source = f.source
    try:
        if source.fd is not None:
            _native.decode_chunks_fd(source.fd, f.path, info.name, f.header_length, chunks,
                                     logical_nbytes, info.shuffle_elem_size, address, False)
            return
        start = min(f.header_length + c["payload_offset"] for c in chunks)
        end = max(f.header_length + c["payload_offset"] + c["stored_size"] for c in chunks)
        stored = np.empty(end - start, dtype=np.uint8)
        source.read_into(start, memoryview(stored))
        _native.decode_chunks_memory(stored.ctypes.data, stored.size, start, f.path, info.name,
                                     f.header_length, chunks, logical_nbytes,
                                     info.shuffle_elem_size, address, False)
    except RuntimeError as e:
        raise wrap(e, f.path, info.name) from e


def _decode_range(f: OpenContainer, info: TensorInfo, out: np.ndarray, start: int, end: int,
                  threads: int) -> None:
    """Decodes the chunks that hold logical bytes start..end and copies those bytes."""
    needed = [dict(c) for c in info.chunks
              if c["logical_offset"] < end and c["logical_offset"] + c["logical_size"] > start]
    first = needed[0]["logical_offset"]
    last = needed[-1]["logical_offset"] + needed[-1]["logical_size"]
    if first == start and last == end:
        decode_chunks(f, info, needed, out.ctypes.data, threads)
        return
    scratch = np.empty(last - first, dtype=np.uint8)
    decode_chunks(f, info, needed, scratch.ctypes.data, threads)
    out.reshape(-1).view(np.uint8)[...] = scratch[start - first:end - first]


# ---- segments and experts --------------------------------------------------------


def segment_names(f: OpenContainer, segment_id: int) -> list[str]:
    """The names of the tensors of segment `segment_id`, in directory order."""
    for s in f.segments:
        if s["segment_id"] == segment_id:
            names = f.keys()
            return names[s["first_tensor_id"]:s["first_tensor_id"] + s["tensor_count"]]
    raise KeyError(f"{f.path}: no segment with segment_id {segment_id}")


def expert_names(f: OpenContainer, layer: int, experts: Iterable[int] | None) -> list[str]:
    """The expert tensors of `layer` (only those of `experts`, when given), in
    MoE table order."""
    wanted = None if experts is None else {int(e) for e in experts}
    names = [m["tensor_name"] for m in f.moe_experts
             if m["layer_id"] == layer and (wanted is None or m["expert_id"] in wanted)]
    if not names:
        which = "" if wanted is None else f" among experts {sorted(wanted)}"
        raise KeyError(f"{f.path}: no MoE expert tensors for layer {layer}{which}")
    return names
