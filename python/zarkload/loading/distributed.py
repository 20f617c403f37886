"""Loads shared by the ranks of a torch.distributed process group.

Every rank of the group opens the model, and every rank makes the same plan
from its directories: the model's stored bytes are cut into one share per
rank (whole containers of a sharded model when they balance, otherwise
consecutive tensors, a large raw tensor cut into byte ranges), each rank reads
only its share from storage, and the shares reach every rank by one broadcast
per rank of a flat byte buffer (cut into messages of at most _MESSAGE bytes).
Tensors named by `split` are not shared: each rank reads only its own part of
them, as torch.tensor_split cuts them.

Failures stay collective. Before any data moves, the ranks all-gather a small
status twice: once after opening (which also compares what each rank sees, so
ranks never run collectives of different sizes nor put together bytes of two
versions of a model; see fingerprint.py), once after reading. When a
rank failed, every rank raises the same ZarkError subclass with the failing
rank's message, which names the file and tensor. The collectives are the
group's own, so the group's timeout bounds every wait.

torch is imported only here, and only when a group is given.
"""

from __future__ import annotations

import fnmatch
import math
import os
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, cast

import numpy as np

from .._errors import (BY_KIND, InvalidArgumentError, NotFoundError, UnsupportedError, ZarkError,
                       ZarkIOError)
from ..common import arguments as _arguments
from ..format.constants import CHUNKED
from ..format.dtypes import numpy_dtype
from ..format.records import Record
from ..sources.file import descriptor
from . import fetched as _fetched
from . import reading as _reading
from .fingerprint import Fingerprint, difference, fingerprint
from .slicing import decode_chunks

from .interface import OpenContainer

if TYPE_CHECKING:
    import torch

    from ..format.records import TensorInfo


class Model(Protocol):
    """What a group load needs of the model it reads: an open container
    (ZarkFile, S3ZarkFile) or a sharded model (ShardedFile, which also has
    `shards` and `shard_of`). Typed here rather than imported, because those
    classes call into this module."""

    path: str

    def keys(self) -> list[str]: ...

    def load(self, *args: Any, **kwargs: Any) -> Any: ...

    def get_slice(self, *args: Any, **kwargs: Any) -> Any: ...

    def close(self) -> None: ...

# Largest single broadcast: bounds what one collective holds in flight (gloo
# and NCCL both move large messages at full speed well below this).
_MESSAGE = 256 << 20
# Offsets of tensors inside a share, so that every dtype can view its bytes.
_ALIGN = 64
# Whole containers are given to ranks when the largest share is at most this
# much above an even split; past it, tensors are spread instead.
_CONTAINER_SLACK = 1.25
# A raw tensor cut by `split` along an inner dimension is read one run per
# outer index; from object storage only when each run is at least this long
# (every run is a request); shorter runs, the whole tensor is read once.
_MIN_REMOTE_RUN = 1 << 20


@dataclass
class _Piece:
    """Logical bytes lo..hi of one tensor, read by one rank."""

    name: str
    lo: int
    hi: int
    whole: bool
    chunks: list[dict[str, Any]] | None = None  # of a chunked tensor: those lo..hi holds
    offset: int = 0  # where it lies in its rank's share


@dataclass
class _Share:
    pieces: list[_Piece] = field(default_factory=list)
    nbytes: int = 0

    def add(self, piece: _Piece) -> None:
        piece.offset = self.nbytes
        self.pieces.append(piece)
        self.nbytes = _aligned(self.nbytes + piece.hi - piece.lo)


@dataclass
class Loaded:
    """One tensor as a distributed load delivers it: its bytes (a flat uint8
    torch tensor, on the load's device) and the shape they hold, which for a
    tensor cut by `split` is this rank's part."""

    data: torch.Tensor
    dtype: str
    shape: tuple[int, ...]


def _aligned(n: int) -> int:
    return -(-n // _ALIGN) * _ALIGN


def _torch() -> tuple[Any, Any]:
    try:
        import torch
        import torch.distributed as dist
    except ImportError as e:
        raise ImportError("process_group needs PyTorch: pip install 'zarkload[torch]'") from e
    return torch, dist


# ---- the public entry points --------------------------------------------------------


def load_path(open_model: Callable[[], Model], path: str, names: Iterable[str] | str | None, *,
              process_group: Any, split: Mapping[str, int] | None = None,
              threads: int | None = None, verify: bool = True,
              device: Any = None) -> dict[str, Loaded]:
    """Opens the model with `open_model` on every rank and loads it across the
    group; a rank that cannot open it makes every rank raise."""
    model: Model | None = None
    failure: BaseException | None = None
    try:
        model = open_model()
    except Exception as e:
        failure = e
    try:
        return load(model, path, names, process_group=process_group, split=split,
                    threads=threads, verify=verify, device=device, failure=failure)
    finally:
        if model is not None:
            model.close()


def load_path_arrays(open_model: Callable[[], Model], path: str,
                     names: Iterable[str] | str | None, *, process_group: Any = None,
                     split: Mapping[str, int] | None = None, device: Any = "cpu",
                     mmap: bool = False, threads: int | None = None,
                     verify: bool = True) -> dict[str, np.ndarray]:
    """zarkload.load with a group: load_path, as NumPy arrays."""
    refuse_options(path, process_group, split, device, mmap)
    loaded = load_path(open_model, path, names, process_group=process_group, split=split,
                       threads=threads, verify=verify)
    return {name: as_array(t) for name, t in loaded.items()}


def load_arrays(model: Model, names: Iterable[str] | str | None, *, process_group: Any,
                split: Mapping[str, int] | None, threads: int | None,
                verify: bool = True) -> dict[str, np.ndarray]:
    """As load, with every tensor as the NumPy array a single-process load
    gives (the part of it for a tensor cut by `split`)."""
    loaded = load(model, model.path, names, process_group=process_group, split=split,
                  threads=threads, verify=verify)
    return {name: as_array(t) for name, t in loaded.items()}


def as_array(t: Loaded) -> np.ndarray:
    flat = t.data.numpy()
    if t.dtype == "F4":  # packed bytes, as every host load gives them
        return flat
    return flat.view(numpy_dtype(t.dtype)).reshape(t.shape)


def load_for(model: Model, names: Iterable[str] | str | None, *, process_group: Any = None,
             split: Mapping[str, int] | None = None, device: Any = "cpu",
             mmap: bool | None = None, threads: int | None = None,
             verify: bool = True) -> dict[str, np.ndarray]:
    """The load of an open model when a group or a split is given: NumPy
    arrays on the host, as a load without them returns."""
    refuse_options(model.path, process_group, split, device, mmap)
    return load_arrays(model, names, process_group=process_group, split=split,
                       threads=threads, verify=verify)


def refuse_options(path: str, process_group: Any, split: Any, device: Any = "cpu",
                   mmap: bool | None = None) -> None:
    """Refuses what a distributed load of NumPy arrays cannot do."""
    if split is not None and process_group is None:
        raise ValueError("split cuts tensors between the ranks of a process_group; "
                         "give the group too")
    if split is not None and not isinstance(split, Mapping):
        raise TypeError(f"split must map name patterns to dimensions, not {split!r}")
    for pattern, dim in (split or {}).items():
        if not isinstance(pattern, str) or not isinstance(dim, int) or isinstance(dim, bool):
            raise TypeError(f"split must map name patterns (str) to dimensions (int), "
                            f"not {pattern!r}: {dim!r}")
    if device != "cpu":
        raise ValueError(f"{path}: a load with process_group gives NumPy arrays on the host; "
                         "load to a device with zarkload.torch.load_file(device=..., "
                         "process_group=...)")
    if mmap:
        raise ValueError(f"{path}: mmap=True maps the file where a load with process_group "
                         "reads it once for the group (leave mmap out)")


def load(model: Model | None, path: str, names: Iterable[str] | str | None, *,
         process_group: Any, split: Mapping[str, int] | None = None,
         threads: int | None = None, verify: bool = True, device: Any = None,
         failure: BaseException | None = None) -> dict[str, Loaded]:
    """Every tensor of `names` (all by default) on every rank of `process_group`,
    each rank reading its share. `device` is the torch device the flat buffers
    and the broadcasts live on (host memory by default). `failure` is this
    rank's failure to open the model (`model` is then None)."""
    torch, dist = _torch()
    group = _Group(dist, process_group, path)
    device = torch.device("cpu") if device is None else torch.device(device)
    plan: _Plan | None = None
    if failure is None:
        try:
            assert model is not None
            plan = _Plan(model, path, names, split, group.size)
        except Exception as e:
            failure = e
    group.settle(failure, plan.fingerprint if plan is not None else None, compare=True)
    assert plan is not None and model is not None

    # Every buffer is made before the second status exchange, so a rank that
    # cannot hold the model fails with the others instead of leaving them in
    # a broadcast.
    shares: list[Any] = []
    parts: dict[str, Any] = {}
    try:
        shares = [torch.empty(share.nbytes, dtype=torch.uint8,
                              device="cpu" if rank == group.rank else device)
                  for rank, share in enumerate(plan.shares)]
        _read_share(plan, plan.shares[group.rank], shares[group.rank].numpy(), threads, verify)
        for name, dim in plan.split.items():
            parts[name] = _read_part(model, plan.info(name), dim, group.rank, group.size,
                                     threads)
    except Exception as e:
        failure = e
    group.settle(failure)

    shares[group.rank] = shares[group.rank].to(device)
    for rank, data in enumerate(shares):
        group.broadcast(data, rank)
    return plan.assemble(shares, parts, device)


# ---- the group -----------------------------------------------------------------------


class _Group:
    """The collectives of one load, each failing as a ZarkError naming the file."""

    def __init__(self, dist: Any, group: Any, path: str):
        self.dist, self.group, self.path = dist, group, path
        try:
            self.rank = dist.get_rank(group)
            self.size = dist.get_world_size(group)
        except (RuntimeError, ValueError) as e:
            raise ZarkError(f"{path}: process_group is not a usable torch.distributed "
                            f"group: {e}") from e
        if self.rank < 0:
            raise ZarkError(f"{path}: this process is not a rank of process_group")

    def _global(self, rank: int) -> int:
        if self.group is None or self.group is self.dist.group.WORLD:
            return rank
        return int(self.dist.get_global_rank(self.group, rank))

    def _run(self, doing: str, call: Callable[[], Any]) -> Any:
        try:
            return call()
        except Exception as e:  # a peer that died or a timeout of the group
            raise ZarkError(f"{self.path}: {doing} between the ranks failed: {e}") from e

    def settle(self, failure: BaseException | None, fingerprint: Fingerprint | None = None,
               compare: bool = False) -> None:
        """Tells every rank how every rank fared; raises on all of them when
        one failed (the lowest failing rank's error) or, with `compare`, when
        their fingerprints say they see different models or files."""
        status = None if failure is None else _describe(failure, self.path)
        gathered: list[Any] = [None] * self.size
        self._run("the exchange of load status", lambda: self.dist.all_gather_object(
            gathered, (status, fingerprint), group=self.group))
        for rank, (theirs, _) in enumerate(gathered):
            if theirs is not None:
                kind, message, errno = theirs
                error = BY_KIND.get(kind, ZarkError)(message, errno=errno)
                if failure is not None and rank == self.rank:
                    raise error from failure
                raise error
        if compare and (differ := difference(self.path, [f for _, f in gathered])):
            raise ZarkError(differ)

    def broadcast(self, data: Any, rank: int) -> None:
        source = self._global(rank)
        for start in range(0, data.numel(), _MESSAGE):
            piece = data[start:start + _MESSAGE]
            self._run("a broadcast of tensor bytes", lambda: self.dist.broadcast(
                piece, src=source, group=self.group))


def _describe(failure: BaseException, path: str) -> tuple[str | None, str, int | None]:
    """(kind, message, errno) of a rank's failure, as the others rebuild it."""
    if isinstance(failure, ZarkError):
        return failure.kind, str(failure), failure.errno
    if isinstance(failure, OSError):
        where = failure.filename if failure.filename is not None else path
        return ZarkIOError.kind, f"{where}: {failure.strerror or failure}", failure.errno
    if isinstance(failure, KeyError):  # a name the model does not hold
        text = str(failure.args[0]) if failure.args else "no such tensor"
        return NotFoundError.kind, text if path in text else f"{path}: {text}", None
    text = str(failure)
    return None, text if path in text else f"{path}: {text}", None


def _holder(model: Model, name: str) -> OpenContainer:
    """The open container that holds `name`: a sharded model's shard, or a
    single container itself."""
    shard_of = getattr(model, "shard_of", None)
    return shard_of(name) if shard_of is not None else cast(OpenContainer, model)


# ---- the plan ---------------------------------------------------------------------------


class _Plan:
    """Which rank reads which bytes, and where each tensor lies in the shares:
    the same on every rank that sees the same model."""

    def __init__(self, model: Model, path: str, names: Iterable[str] | str | None,
                 split: Mapping[str, int] | None, size: int):
        self.path = path
        wanted = model.keys() if names is None else [names] if isinstance(names, str) \
            else list(dict.fromkeys(names))
        self.containers = getattr(model, "shards", [model])
        where = {id(c): i for i, c in enumerate(self.containers)}
        self._infos: dict[str, TensorInfo] = {}
        self._container: dict[str, int] = {}
        for name in wanted:
            shard = _holder(model, name)
            self._infos[name] = shard.info(name)
            self._container[name] = where[id(shard)]
        self.names = wanted
        self.split = _split_dims(path, split, self._infos)
        shared = [n for n in wanted if n not in self.split]
        self.shares = self._by_container(shared, size) or self._by_bytes(shared, size)
        self.fingerprint = fingerprint(self.containers, self._infos,
                                       (sorted(self.split.items()),
                                        [s.nbytes for s in self.shares]))

    def info(self, name: str) -> TensorInfo:
        return self._infos[name]

    def container_of(self, name: str) -> OpenContainer:
        return self.containers[self._container[name]]

    def _order(self, names: list[str]) -> list[str]:
        """`names` in storage order: container by container, by payload offset,
        so a rank's share is a few long runs of its files."""
        return sorted(names, key=lambda n: (self._container[n], self._infos[n].payload_offset))

    def _by_container(self, names: list[str], size: int) -> list[_Share] | None:
        """Whole containers per rank, largest first to the least loaded rank;
        None when there are fewer containers than ranks or that is uneven."""
        stored: dict[int, int] = {}
        for n in names:
            stored[self._container[n]] = stored.get(self._container[n], 0) + \
                _stored(self._infos[n])
        if len(self.containers) < 2 or len(stored) < size:
            return None
        loads = [0] * size
        owner: dict[int, int] = {}
        for c in sorted(stored, key=lambda c: (-stored[c], c)):
            rank = loads.index(min(loads))
            owner[c] = rank
            loads[rank] += stored[c]
        if max(loads) > _CONTAINER_SLACK * sum(loads) / size:
            return None
        shares = [_Share() for _ in range(size)]
        for n in self._order(names):
            info = self._infos[n]
            shares[owner[self._container[n]]].add(_Piece(n, 0, info.logical_nbytes, True))
        return shares

    def _by_bytes(self, names: list[str], size: int) -> list[_Share]:
        """Rank r reads the r-th of `size` equal spans of the stored bytes laid
        end to end: a raw tensor crossing a boundary is cut there, a chunked
        one between its chunks (each chunk to the rank its middle falls in),
        any other goes whole to the rank its middle falls in."""
        ordered = self._order(names)
        total = sum(_stored(self._infos[n]) for n in ordered)
        shares = [_Share() for _ in range(size)]

        def rank_at(position: float) -> int:
            return min(size - 1, int(position * size // total)) if total else 0

        position = 0
        for n in ordered:
            info = self._infos[n]
            stored = _stored(info)
            first, last = rank_at(position), rank_at(position + max(stored - 1, 0))
            if first == last or not (info.is_raw or _chunked(info)):
                shares[rank_at(position + stored / 2)].add(
                    _Piece(n, 0, info.logical_nbytes, True))
            elif info.is_raw:
                for rank in range(first, last + 1):
                    lo = max(0, -(-rank * total // size) - position)
                    hi = min(stored, -(-(rank + 1) * total // size) - position)
                    if hi > lo:
                        shares[rank].add(_Piece(n, lo, hi, False))
            else:
                runs: list[tuple[int, list[dict[str, Any]]]] = []
                at = position
                for chunk in sorted(info.chunks, key=lambda c: c["logical_offset"]):
                    rank = rank_at(at + chunk["stored_size"] / 2)
                    if not runs or runs[-1][0] != rank:
                        runs.append((rank, []))
                    runs[-1][1].append(chunk)
                    at += chunk["stored_size"]
                for rank, chunks in runs:
                    lo = chunks[0]["logical_offset"]
                    hi = chunks[-1]["logical_offset"] + chunks[-1]["logical_size"]
                    shares[rank].add(_Piece(n, lo, hi, len(runs) == 1, chunks))
            position += stored
        return shares

    def assemble(self, shares: list[Any], parts: dict[str, Any], device: Any
                 ) -> dict[str, Loaded]:
        """Every tensor, in the order asked: views of the shares for tensors one
        rank read whole, pieces put together for the others."""
        import torch

        placed: dict[str, list[tuple[int, _Piece]]] = {}
        for rank, share in enumerate(self.shares):
            for piece in share.pieces:
                placed.setdefault(piece.name, []).append((rank, piece))
        result: dict[str, Loaded] = {}
        for name in self.names:
            info = self._infos[name]
            if name in parts:
                part = parts[name]
                result[name] = Loaded(torch.from_numpy(part.reshape(-1).view(np.uint8)).to(device),
                                      info.dtype, tuple(part.shape))
                continue
            pieces = placed[name]
            if len(pieces) == 1 and pieces[0][1].whole:
                rank, p = pieces[0]
                data = shares[rank][p.offset:p.offset + p.hi - p.lo]
            else:
                data = torch.empty(info.logical_nbytes, dtype=torch.uint8, device=device)
                for rank, p in pieces:
                    data[p.lo:p.hi] = shares[rank][p.offset:p.offset + p.hi - p.lo]
            result[name] = Loaded(data, info.dtype, info.shape)
        return result


def _chunked(info: TensorInfo) -> bool:
    return info.storage_format == CHUNKED and len(info.chunks) > 1


def _stored(info: TensorInfo) -> int:
    """The bytes reading a tensor takes from storage."""
    if info.storage_format == CHUNKED:
        return sum(c["stored_size"] for c in info.chunks)
    return info.stored_nbytes


def _split_dims(path: str, split: Mapping[str, int] | None,
                infos: Mapping[str, TensorInfo]) -> dict[str, int]:
    """The tensors `split` cuts, each with its dimension counted from 0."""
    if split is None:
        return {}
    dims: dict[str, int] = {}
    for name, info in infos.items():
        matched = next((d for p, d in split.items() if fnmatch.fnmatchcase(name, p)), None)
        if matched is None:
            continue
        dim, rank = matched, len(info.shape)
        if not -rank <= dim < rank:
            raise InvalidArgumentError(
                f"{path}: tensor {name}: split dimension {dim} is out of range for its "
                f"{rank} dimensions {info.shape}")
        if info.dtype == "F4":
            raise UnsupportedError(f"{path}: tensor {name}: F4 tensors are loaded as packed "
                                   "bytes and cannot be split; leave them out of split")
        dims[name] = dim % rank
    return dims


# ---- reading --------------------------------------------------------------------------


def _read_share(plan: _Plan, share: _Share, buffer: np.ndarray,
                threads: int | None, verify: bool) -> None:
    """Reads this rank's pieces straight into their places in `buffer`: whole
    tensors container by container, as a load of them reads (neighbours
    together, decoders on threads), pieces of tensors by byte range or by
    chunks."""
    whole: dict[int, dict[str, np.ndarray]] = {}
    for p in share.pieces:
        if p.whole:
            whole.setdefault(plan._container[p.name], {})[p.name] = \
                buffer[p.offset:p.offset + p.hi - p.lo]
    for index, places in whole.items():
        _read_whole(plan.containers[index], places, threads, verify)
    for p in share.pieces:
        if p.whole:
            continue
        info = plan.info(p.name)
        container = plan.container_of(p.name)
        place = buffer[p.offset:p.offset + p.hi - p.lo]
        with container.lease() as source:
            if p.chunks is not None:
                decode_chunks(container, info, [dict(c) for c in p.chunks], place.ctypes.data,
                              _arguments.threads(threads, min(8, os.cpu_count() or 1)))
            else:
                source.read_into(container.header_length + info.payload_offset + p.lo,
                                 memoryview(place))


class _ShareArrays(_reading.HostArrays):
    """Arrays of a load made in the places given for them; tensors the load
    reads together into a block of their own are copied over after."""

    def __init__(self, places: Mapping[str, np.ndarray]):
        super().__init__()
        self.places = places
        self.placed: set[str] = set()

    def array(self, path: str, r: Record) -> np.ndarray:
        self.placed.add(r.name)
        return self.view(self.places[r.name], 0, r)


def _read_whole(container: OpenContainer, places: dict[str, np.ndarray], threads: int | None,
                verify: bool) -> None:
    """Loads tensors of one container into `places` (name -> bytes of its size)."""
    if container.source.fd is None:  # ranged reads fill any destination
        with container.lease():
            _fetched.fetch_into(container, [container.info(n) for n in places], places,
                                _fetched.default_threads(threads))
        return
    arrays = _ShareArrays(places)
    with container.lease() as source:
        fd = descriptor(source)
        load = _reading.plan_load(container.path, [container.record(n) for n in places],
                                  _arguments.threads(threads, min(8, os.cpu_count() or 1)),
                                  arrays, None, verify)
        load.run(_reading.FdSource(fd, container.path, container.header_length))
    for name, array in load.arrays.items():
        if name not in arrays.placed:
            places[name][...] = array.reshape(-1).view(np.uint8)


def _read_part(model: Model, info: TensorInfo, dim: int, rank: int, size: int,
               threads: int | None) -> np.ndarray:
    """Part `rank` of `size` of a tensor along `dim`, as torch.tensor_split cuts
    it, reading as little of it as its storage allows."""
    n = info.shape[dim]
    lo = rank * (n // size) + min(rank, n % size)
    hi = lo + n // size + (rank < n % size)
    if dim == 0:
        return model.get_slice(info.name, threads=threads)[lo:hi]
    outer = math.prod(info.shape[:dim])
    container = _holder(model, info.name)
    dtype = numpy_dtype(info.dtype)
    inner = math.prod(info.shape[dim + 1:]) * dtype.itemsize
    run = (hi - lo) * inner
    local = container.source.fd is not None
    if info.is_raw and (local or run >= _MIN_REMOTE_RUN):
        out = np.empty((outer, hi - lo, *info.shape[dim + 1:]), dtype=dtype)
        if out.size:  # a part without elements has nothing to read
            flat = out.reshape(outer, -1).view(np.uint8)
            stride = n * inner
            with container.lease() as source:
                start = container.header_length + info.payload_offset + lo * inner
                for i in range(outer):
                    source.read_into(start + i * stride, memoryview(flat[i]))
        return out.reshape((*info.shape[:dim], hi - lo, *info.shape[dim + 1:]))
    # Stored any other way, the tensor is read (or decoded) whole and cut.
    whole = model.load([info.name], threads=threads)[info.name]
    return np.ascontiguousarray(np.take(whole, range(lo, hi), axis=dim))

