"""Planning and writing a ZARK container from arrays: what zarkload.save writes.

The arrays' bytes go straight from memory into the new file through
zarkload._native.write_container, which byte-shuffles, chunks, compresses and
checksums them on several threads; the directories, segments and MoE table
are written in the same pass.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Literal, Union

import numpy as np

from .. import _native
from ..common import arguments as _arguments
from ..format import layout as _layout
from ..format.constants import CHECKSUM_KINDS, CHECKSUM_NAMES, DEFAULT_ALIGNMENT
from ..format.dtypes import PackedF4, little_endian_bytes, zark_dtype
from ..format.metadata import DERIVED_KEYS, RESERVED_KEYS, with_alignment, writable
from ..loading.arrays import tensor_value
from .replace import parses

# NumPy arrays, PackedF4, torch tensors, and anything with __array__ or
# __dlpack__ (see loading.arrays).
ArrayLike = Union[np.ndarray, PackedF4, Any]
Compression = Literal["zstd"] | None
Checksum = Literal["crc32", "sha256"] | None
Shuffle = Union[bool, Literal["auto"]]
ChunkSize = Union[int, None, Literal["auto"]]

# Chunk size used with compression unless told otherwise. Large enough that
# ZSTD's ratio on weights is within a fraction of a percent of one frame per
# tensor, small enough that a large tensor splits across every core for both
# the encode and the decode, and that a slice of a few rows decodes little
# more than it needs (bench/format.py measures all three).
DEFAULT_CHUNK_SIZE = 1 << 20
# ZSTD level used unless told otherwise. On byte-shuffled weights level 1
# both compresses better and runs about twice as fast as level 3 (whose
# extra match search finds short matches in the exponent plane that cost
# more to encode than the plain entropy coding they displace).
DEFAULT_LEVEL = 1
# Floating-point weights shuffle well: their sign and exponent bytes repeat,
# their low mantissa bytes do not. Integer tensors (token ids, indices) are
# left as they are by "auto".
_SHUFFLED_BY_AUTO = {"F16", "BF16", "F32", "F64"}
_DTYPE_SIZES = {"F16": 2, "BF16": 2, "I16": 2, "U16": 2, "F32": 4, "I32": 4, "U32": 4,
                "F64": 8, "I64": 8, "U64": 8}


@dataclass(frozen=True)
class StoredTensor:
    """What save() stored for one tensor."""

    name: str
    dtype: str
    storage_format: str
    logical_nbytes: int
    stored_nbytes: int
    payloads: int             # 1 for a whole payload, the chunk count when chunked
    compressed_payloads: int  # how many of them were kept compressed
    shuffle_elem_size: int
    checksum: str | None

    @property
    def ratio(self) -> float:
        """Stored bytes over logical bytes (1.0 for an empty tensor)."""
        return self.stored_nbytes / self.logical_nbytes if self.logical_nbytes else 1.0

    @property
    def compressed(self) -> bool:
        return self.compressed_payloads > 0


@dataclass(frozen=True)
class SaveSummary:
    """What save() wrote: one StoredTensor per tensor, in directory order."""

    path: str
    tensors: tuple[StoredTensor, ...]

    def __iter__(self) -> Iterator[StoredTensor]:
        return iter(self.tensors)

    def __len__(self) -> int:
        return len(self.tensors)

    def __getitem__(self, name: str) -> StoredTensor:
        for t in self.tensors:
            if t.name == name:
                return t
        raise KeyError(name)

    @property
    def logical_nbytes(self) -> int:
        return sum(t.logical_nbytes for t in self.tensors)

    @property
    def stored_nbytes(self) -> int:
        return sum(t.stored_nbytes for t in self.tensors)

    @property
    def ratio(self) -> float:
        total = self.logical_nbytes
        return self.stored_nbytes / total if total else 1.0

    def __str__(self) -> str:
        compressed = sum(t.compressed for t in self.tensors)
        return (f"{self.path}: {len(self.tensors)} tensors, {compressed} compressed, "
                f"{self.stored_nbytes} of {self.logical_nbytes} bytes stored "
                f"(ratio {self.ratio:.3f})")


@dataclass(frozen=True)
class ContainerPlan:
    """A container ready to be written: the native writer's arguments, checked."""

    records: list[dict[str, Any]]
    metadata: dict[str, Any]
    alignment: int
    segments: list[dict[str, int]]
    moe: list[dict[str, int]]
    threads: int

    @property
    def logical_nbytes(self) -> int:
        return sum(memoryview(r["data"]).nbytes for r in self.records)

    def check(self) -> Any:
        """The check a written file passes before it replaces its destination."""
        names = [r["name"] for r in self.records]
        return parses("container", _native.parse_metadata_fd,
                      lambda found: [rec[0] for rec in found["tensor_records"]] == names)

    def write(self, path: str, *, sync: bool, progress: Any = None) -> dict[str, Any]:
        """Writes the container to `path` (see _native.write_container)."""
        return _native.write_container(path, self.records, self.metadata, self.alignment,
                                       self.segments, self.moe, self.threads, sync, progress)

    def summary(self, path: str, written: Mapping[str, Any]) -> SaveSummary:
        return SaveSummary(path, tuple(
            StoredTensor(name=t["name"], dtype=r["logical_dtype"],
                         storage_format=t["storage_format"],
                         logical_nbytes=t["logical_nbytes"], stored_nbytes=t["stored_nbytes"],
                         payloads=t["payloads"], compressed_payloads=t["compressed_payloads"],
                         shuffle_elem_size=t["shuffle_elem_size"],
                         checksum=CHECKSUM_NAMES[t["checksum_type"]])
            for t, r in zip(written["tensors"], self.records)))


def plan(tensors: Mapping[str, ArrayLike], *, metadata: Mapping[str, Any] | None,
         compression: Compression, level: int, min_ratio: float, checksum: Checksum,
         alignment: int, shuffle: Shuffle, chunk_size: ChunkSize, segments: Any, moe: Any,
         threads: int | None, frame_checksum: bool) -> ContainerPlan:
    """save()'s arguments checked and turned into what the writer takes."""
    check_storage(compression, checksum, shuffle)
    chunk = resolve_chunk_size(chunk_size, compression)
    threads = _threads(threads)
    meta = with_alignment(writable(metadata, reserved=RESERVED_KEYS - DERIVED_KEYS),
                          alignment, DEFAULT_ALIGNMENT)
    arrays = _prepare_arrays(tensors)
    segments, moe = _layout.resolve([a[0] for a in arrays], segments, moe)
    order, segment_records = segment_order(arrays, segments)
    arrays = [arrays[i] for i in order]
    ids = {name: i for i, (name, *_rest) in enumerate(arrays)}
    moes = moe_records(moe, ids)

    options = payload_options(compression, level, min_ratio, checksum, chunk, frame_checksum)
    records = [{"name": name, "logical_dtype": dtype, "shape": [int(d) for d in shape],
                "data": data, "shuffle": shuffle_size(dtype, shuffle), **options}
               for name, dtype, shape, data in arrays]
    return ContainerPlan(records, meta, alignment, segment_records, moes, threads)


def check_storage(compression: Any, checksum: Any, shuffle: Any) -> None:
    """Refuses storage options save() does not know."""
    if compression not in (None, "zstd"):
        raise ValueError(f"compression must be None or 'zstd', not {compression!r}")
    if checksum not in CHECKSUM_KINDS:
        raise ValueError(f"checksum must be None, 'crc32' or 'sha256', not {checksum!r}")
    if shuffle not in (True, False, "auto"):
        raise ValueError(f"shuffle must be True, False or 'auto', not {shuffle!r}")


def payload_options(compression: Compression, level: int, min_ratio: float, checksum: Checksum,
                    chunk_size: int, frame_checksum: bool = True) -> dict[str, Any]:
    """The writer's per-tensor storage fields, but for the shuffle."""
    return {"codec": 1 if compression == "zstd" else 0, "level": _arguments.level(level),
            "min_ratio": _arguments.min_ratio(min_ratio), "chunk_size": chunk_size,
            "checksum_type": CHECKSUM_KINDS[checksum], "frame_checksum": bool(frame_checksum)}


def resolve_chunk_size(chunk_size: ChunkSize, compression: Compression) -> int:
    if chunk_size == "auto":
        return DEFAULT_CHUNK_SIZE if compression else 0
    if chunk_size is None:
        return 0
    if (isinstance(chunk_size, bool) or not isinstance(chunk_size, int)
            or not 1 <= chunk_size <= _arguments.U64_MAX):
        raise ValueError(f"chunk_size must be a positive int below 2**64, None or 'auto', "
                         f"not {chunk_size!r}")
    return chunk_size


def _threads(threads: int | None) -> int:
    return _arguments.threads(threads, min(8, os.cpu_count() or 1))


def shuffle_size(dtype: str, shuffle: Shuffle) -> int:
    size = _DTYPE_SIZES.get(dtype, 1)
    if shuffle is True or (shuffle == "auto" and dtype in _SHUFFLED_BY_AUTO):
        return size
    return 0


def _prepare_arrays(tensors: Mapping[str, Any]) -> list[tuple[str, str, tuple, np.ndarray]]:
    """(name, dtype, shape, bytes) per tensor; the bytes are a flat uint8 view of a
    C-contiguous little-endian array, copied only when the tensor is not one."""
    prepared = []
    for name, value in tensors.items():
        if not isinstance(name, str) or not name:
            raise ValueError(f"tensor names must be non-empty strings, not {name!r}")
        try:
            name.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"tensor name {name!r} is not valid UTF-8 text") from None
        value = named_tensor(name, value)
        if isinstance(value, PackedF4):
            prepared.append((name, "F4", value.shape, value.packed))
            continue
        data = little_endian_bytes(value).reshape(-1).view(np.uint8)
        prepared.append((name, zark_dtype(value.dtype), value.shape, data))
    return prepared


def named_tensor(name: str, value: Any) -> np.ndarray | PackedF4:
    """`value` as a host array of a ZARK dtype (see loading.arrays.tensor_value);
    an error says which tensor it is about."""
    try:
        value = tensor_value(value)
        if isinstance(value, np.ndarray):
            zark_dtype(value.dtype)
        return value
    except TypeError as e:
        raise TypeError(f"tensor {name!r}: {e}") from e
    except (ValueError, BufferError, RuntimeError) as e:
        raise ValueError(f"tensor {name!r}: {e}") from e


_SEGMENT_FIELDS = ("kind", "priority", "flags", "layer_start", "layer_end", "expert_start",
                   "expert_end", "prefetch_group", "device_hint", "cache_policy")


def segment_order(arrays, segments) -> tuple[list[int], list[dict[str, int]]]:
    """The directory order that puts each segment's tensors next to each other
    (segments first, in their order, then the other tensors as given), and the
    segment records over it."""
    position = {name: i for i, (name, *_rest) in enumerate(arrays)}
    if not segments:
        return list(range(len(arrays))), []
    order: list[int] = []
    placed: set[int] = set()
    for s in segments:
        for name in s["tensors"]:
            if name not in position:
                raise ValueError(f"segment names unknown tensor {name!r}")
            if position[name] not in placed:
                placed.add(position[name])
                order.append(position[name])
    order += [i for i in range(len(arrays)) if i not in placed]
    directory = {arrays[i][0]: k for k, i in enumerate(order)}
    records = []
    for number, s in enumerate(segments):
        ids = sorted(directory[name] for name in s["tensors"])
        if ids and ids != list(range(ids[0], ids[0] + len(ids))):
            raise ValueError(f"segment {s.get('segment_id', number)} shares tensors with another "
                             "segment in a way no single directory order can keep together")
        unknown = set(s) - {"tensors", "segment_id", *_SEGMENT_FIELDS}
        if unknown:
            raise ValueError(f"segment has unknown fields {sorted(unknown)}")
        record = {"segment_id": s.get("segment_id", number),
                  "first_tensor_id": ids[0] if ids else 0, "tensor_count": len(ids)}
        record.update({k: s[k] for k in _SEGMENT_FIELDS if k in s})
        records.append(_arguments.u32_fields("segment", record))
    return order, records


_MOE_FIELDS = {"role": "expert_role", "segment": "segment_id", "prefetch_group": "prefetch_group",
               "cache_policy": "cache_policy"}


def moe_records(moe, ids: Mapping[str, int]) -> list[dict[str, int]]:
    records = []
    for entry in moe or ():
        unknown = set(entry) - {"tensor", "layer", "expert", *_MOE_FIELDS}
        if unknown:
            raise ValueError(f"moe entry has unknown fields {sorted(unknown)}")
        name = entry["tensor"]
        if name not in ids:
            raise ValueError(f"moe entry names unknown tensor {name!r}")
        record = {"tensor_id": ids[name], "layer_id": entry["layer"], "expert_id": entry["expert"]}
        record.update({key: entry[k] for k, key in _MOE_FIELDS.items() if k in entry})
        records.append(_arguments.u32_fields("moe entry", record))
    return records
