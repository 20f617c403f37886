"""Loading tensors straight into GPU memory, and handing them over through DLPack.

    tensors = zarkload.load("model.zark", device="cuda:0")
    weight = torch.from_dlpack(tensors["w"])      # or cupy.from_dlpack(...)

Where the bytes go. The GPU runtime (CUDA or HIP) is loaded once per process,
by name, or from the library that ``ZARKLOAD_GPU_RUNTIME`` names. Each call
allocates device memory in as few allocations ("arenas") as sensible, each
tensor at a 256-byte aligned offset. Raw tensors are read by the
direct-storage reader when the driver (cuFile, hipFile) is present and opened,
otherwise by the fallback reader through pinned bounce buffers; large tensors
are split across the reader's threads. Compressed, shuffled, checksummed and
chunked tensors go through the decoders with the device as destination. When
every read and decode has finished the device is synchronized, so a tensor's
bytes are complete before the call returns.

Memory. An arena is released when the last tensor or DLPack consumer holding
any part of it lets go (a native reference count, so a consumer's deleter may
run on any thread). A failed call releases everything it allocated before it
raises ZarkError naming the file and the tensor. Pinned host buffers outlive
the call in a small process-wide pool (PinnedPool), for the next load.

Selecting the device makes it the current device of the calling thread.
"""

from __future__ import annotations

import atexit
import concurrent.futures
import enum
import errno
import os
import re
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Literal, Union

import numpy as np

from .. import _native, cpp
from ..common import arguments as _arguments
from .._errors import ZarkError, wrap
from ..format.constants import CHUNKED
from ..format.dtypes import array_for, logical_shape_nbytes
from ..format.kv import KVEntry
from ..format.records import TensorInfo
from ..sources.file import descriptor
from . import reading as _reading
from .interface import OpenContainer


DeviceLike = Union[str, tuple[str, int]]
# The devices loads fill host arrays for; every other one gets DeviceTensors.
HostDevice = Union[Literal["cpu"], tuple[Literal["cpu"], int]]

_ALIGNMENT = 256            # of every tensor inside its arena
_ARENA_BYTES = 1 << 30      # tensors are packed into arenas up to this size
_READ_PIECE = 32 << 20      # raw tensors larger than this are split across threads
_SLICE_KIB = 8 * 1024       # fallback reader: pinned bounce slice per thread, at most
_SEARCHED = ("libcudart.so", "libamdhip64.so")
_KEEP_PINNED = 256 << 20    # idle pinned staging kept between loads, at most (bytes)
_IDLE_SECONDS = 30.0        # idle pinned staging unused this long is freed


class DLDeviceType(enum.IntEnum):
    """DLPack device types of the memory this package hands out."""

    CPU = 1
    CUDA = 2
    ROCM = 10


# DLPack flag bits of a versioned capsule.
_FLAG_IS_COPIED = 1 << 1

# Our DLPack version: 1.1 is the first with the 8-bit float type codes.
_DLPACK_VERSION = (1, 1)

# ZARK dtype -> DLPack (type code, bits), and the version that first has the code.
_DLPACK_TYPES: dict[str, tuple[int, int, tuple[int, int]]] = {
    "BOOL": (6, 8, (0, 8)),
    "I8": (0, 8, (0, 0)), "U8": (1, 8, (0, 0)),
    "I16": (0, 16, (0, 0)), "U16": (1, 16, (0, 0)),
    "I32": (0, 32, (0, 0)), "U32": (1, 32, (0, 0)),
    "I64": (0, 64, (0, 0)), "U64": (1, 64, (0, 0)),
    "F16": (2, 16, (0, 0)), "F32": (2, 32, (0, 0)), "F64": (2, 64, (0, 0)),
    "BF16": (4, 16, (0, 0)),
    "F8_E4M3": (10, 8, (1, 1)),   # float8_e4m3fn
    "F8_E5M2": (12, 8, (1, 1)),
    "F8_E8M0": (14, 8, (1, 1)),   # float8_e8m0fnu
    "F4": (1, 8, (0, 0)),         # handed over as its packed bytes (uint8)
}


# ---- devices -------------------------------------------------------------------


@dataclass(frozen=True)
class Device:
    """A GPU by kind ("cuda" or "rocm") and index."""

    kind: str
    index: int

    def __str__(self) -> str:
        return f"{self.kind}:{self.index}"

    @property
    def dlpack_type(self) -> DLDeviceType:
        return DLDeviceType.CUDA if self.kind == "cuda" else DLDeviceType.ROCM


def parse_device(device: DeviceLike | Device) -> Device | None:
    """None for "cpu"; the Device for "cuda", "cuda:N", "rocm", "rocm:N" or a
    ("cuda" | "rocm", N) pair."""
    if isinstance(device, Device):
        return device
    if isinstance(device, str):
        m = re.fullmatch(r"(cpu|cuda|rocm)(?::([0-9]+))?", device)
        if m is None:
            raise ValueError(f"device must be 'cpu', 'cuda', 'cuda:N', 'rocm' or 'rocm:N', "
                             f"not {device!r}")
        kind, index = m.group(1), int(m.group(2) or 0)
    elif (isinstance(device, tuple) and len(device) == 2 and isinstance(device[0], str)
          and isinstance(device[1], int) and not isinstance(device[1], bool)):
        kind, index = device
        if kind not in ("cpu", "cuda", "rocm") or index < 0:
            raise ValueError(f"device must be ('cuda' | 'rocm', index >= 0), not {device!r}")
    else:
        raise TypeError(f"device must be a string such as 'cuda:0' or a (kind, index) "
                        f"pair, not {device!r}")
    if kind == "cpu":
        if index != 0:
            raise ValueError(f"there is only one cpu device, not {device!r}")
        return None
    if index > 2**31 - 1:
        raise ValueError(f"device index out of range in {device!r}")
    return Device(kind, index)


# ---- the runtime -----------------------------------------------------------------


@dataclass(frozen=True)
class _Runtime:
    kind: str                # "cuda" or "rocm": the kind of device it drives
    library: str             # what was loaded (a name or a path)
    direct_storage: bool     # the direct-storage driver was found and opened


_runtime_lock = threading.Lock()
_runtime_state: _Runtime | str | None = None   # a str: why there is none


def runtime() -> _Runtime:
    """The GPU runtime, loaded on first use; ZarkError when there is none."""
    global _runtime_state
    with _runtime_lock:
        if _runtime_state is None:
            _runtime_state = _load_runtime()
    if isinstance(_runtime_state, str):
        raise ZarkError(_runtime_state)
    return _runtime_state


def _load_runtime() -> _Runtime | str:
    """Loads the runtime into the native core's tables, which both native
    modules share, and opens the direct-storage driver when there is one."""
    name = os.environ.get("ZARKLOAD_GPU_RUNTIME", "")
    searched = name or ", ".join(_SEARCHED)
    if not (cpp.is_cuda_found() or cpp.is_hip_found()):
        cpp.load_library_functions(name)
    found = (cpp.is_cuda_found(), cpp.is_hip_found())
    if not any(found):
        return (f"no GPU runtime found (searched {searched}; a library that is missing, lacks "
                f"required functions or reports no device does not count); set "
                f"ZARKLOAD_GPU_RUNTIME to the runtime library to use")
    kind = "rocm" if found[1] else "cuda"
    direct = cpp.is_cufile_found() and cpp.init_gds() == 0
    return _Runtime(kind, name or (_SEARCHED[1] if found[1] else _SEARCHED[0]), direct)


def _select(target: Device, path: str) -> _Runtime:
    """The runtime, after making `target` the calling thread's current device."""
    rt = runtime()
    if rt.kind != target.kind:
        raise ZarkError(f"{path}: device {target} asked for, but the GPU runtime "
                        f"({rt.library}) drives {rt.kind} devices")
    status = _native.select_device(target.index)
    if status != 0:
        raise ZarkError(f"{path}: cannot select device {target} (runtime status {status})")
    return rt


# ---- arenas ------------------------------------------------------------------------


def _aligned(n: int) -> int:
    return -(-n // _ALIGNMENT) * _ALIGNMENT


def plan_arenas(sizes: Sequence[int], limit: int | None = None) -> list[tuple[int, list[int]]]:
    """Packs byte sizes, in order, into arenas of at most `limit` bytes (a larger
    size gets an arena of its own). Returns (arena size, offsets) per arena;
    every offset is aligned and every arena holds at least one alignment unit."""
    limit = _ARENA_BYTES if limit is None else limit
    arenas: list[tuple[int, list[int]]] = []
    used, offsets = 0, list[int]()
    for size in sizes:
        start = _aligned(used)
        if offsets and start + size > limit:
            arenas.append((max(used, _ALIGNMENT), offsets))
            start, offsets = 0, []
        offsets.append(start)
        used = start + size
    if offsets:
        arenas.append((max(used, _ALIGNMENT), offsets))
    return arenas


class _Allocation:
    """The device memory one call allocates: released on failure, kept on success."""

    def __init__(self, path: str, target: Device):
        self.path, self.target = path, target
        self.memories: list[Any] = []

    def place(self, named_sizes: Sequence[tuple[str, int]]) -> list[tuple[Any, int]]:
        """(memory, offset) for each (name, size), in order."""
        placed = []
        arenas = plan_arenas([size for _, size in named_sizes])
        first = 0
        for size, offsets in arenas:
            try:
                memory = _native.device_memory.allocate_device(size, self.target.index)
            except RuntimeError as e:
                names = ", ".join(name for name, _ in named_sizes[first:first + len(offsets)])
                raise ZarkError(f"{self.path}: tensor {names}: on {self.target}: {e}") from None
            self.memories.append(memory)
            placed += [(memory, offset) for offset in offsets]
            first += len(offsets)
        return placed

    def release(self) -> None:
        for memory in self.memories:
            memory.release()
        self.memories.clear()

    def __enter__(self) -> _Allocation:
        return self

    def __exit__(self, error_type: Any, *_: Any) -> None:
        if error_type is not None:
            self.release()


def _synchronize(what: str) -> None:
    """Waits for the current device; ZarkError starting with `what` when it fails."""
    status = _native.synchronize_device()
    if status != 0:
        raise ZarkError(f"{what}: device synchronize failed (runtime status {status})")


# ---- pinned staging kept between loads -------------------------------------------


class PinnedPool:
    """Pinned host memory (bounce readers, staging buffers) kept between device
    loads, so that `get` in a loop pins its buffers once instead of per call:
    pinning and unpinning cost far more than the copies of a small tensor.

    Idle items are bounded by _KEEP_PINNED bytes (the least recently returned
    go first), freed once unused for _IDLE_SECONDS, and at exit. A load that
    fails frees what it holds instead of returning it, so a failure leaves
    nothing pinned behind.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        # (key, bytes, item, free, when returned), oldest first
        self._idle: list[tuple[tuple[Any, ...], int, Any, Any, float]] = []
        self._timer: threading.Timer | None = None

    def take(self, key: tuple[Any, ...], size: int) -> tuple[int, Any] | None:
        """The smallest idle item of `key` of at least `size` bytes, as
        (its bytes, the item), or None."""
        with self._lock:
            fits = [e for e in self._idle if e[0] == key and e[1] >= size]
            if not fits:
                return None
            best = min(fits, key=lambda e: e[1])
            self._idle.remove(best)
        return best[1], best[2]

    def give_back(self, key: tuple[Any, ...], size: int, item: Any, free: Any) -> None:
        """Keeps `item` (`size` pinned bytes, freed by calling `free`) for a later take."""
        with self._lock:
            self._idle.append((key, size, item, free, time.monotonic()))
            dropped = []
            while sum(e[1] for e in self._idle) > _KEEP_PINNED:
                dropped.append(self._idle.pop(0))
            if self._idle and self._timer is None:
                self._schedule(_IDLE_SECONDS)
        _free(dropped)

    def clear(self) -> None:
        """Frees every idle item now."""
        with self._lock:
            dropped, self._idle = self._idle, []
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
        _free(dropped)

    def _schedule(self, delay: float) -> None:
        self._timer = threading.Timer(delay, self._expire)
        self._timer.daemon = True  # never keeps the process from exiting
        self._timer.start()

    def _expire(self) -> None:
        now = time.monotonic()
        with self._lock:
            dropped = [e for e in self._idle if now - e[4] >= _IDLE_SECONDS]
            self._idle = [e for e in self._idle if now - e[4] < _IDLE_SECONDS]
            self._timer = None
            if self._idle:
                self._schedule(max(0.0, _IDLE_SECONDS - (now - self._idle[0][4])))
        _free(dropped)


def _free(entries: list[tuple[tuple[Any, ...], int, Any, Any, float]]) -> None:
    for *_, free, _ in entries:
        free()


def _nothing() -> None:
    """Frees an item that lets go of its memory when its last reference does."""


pinned_pool = PinnedPool()
atexit.register(pinned_pool.clear)


# ---- DeviceTensor -----------------------------------------------------------------


class DeviceTensor:
    """A tensor in GPU memory, as a device load returns it.

    Hand it to another library without a copy through DLPack
    (``torch.from_dlpack(t)``, ``cupy.from_dlpack(t)``), or copy it to the host
    with :meth:`numpy`. Its memory stays valid while this object or any DLPack
    consumer of it lives.
    """

    __slots__ = ("_memory", "_offset", "_device", "dtype", "shape", "nbytes", "__weakref__")

    def __init__(self, memory: Any, offset: int, dtype: str, shape: tuple[int, ...],
                 nbytes: int, device: Device):
        self._memory, self._offset, self._device = memory, offset, device
        self.dtype: str = dtype
        self.shape: tuple[int, ...] = tuple(shape)
        self.nbytes: int = nbytes

    @property
    def device(self) -> str:
        """The device, e.g. "cuda:0"."""
        return str(self._device)

    @property
    def data_ptr(self) -> int:
        """The device address of the first byte."""
        return self._memory.address + self._offset

    def numpy(self) -> np.ndarray:
        """A host copy, of the dtype and shape a host load gives (packed uint8 for "F4")."""
        array = array_for(self.dtype, self.shape)
        status = _native.copy_device_to_host(array.ctypes.data, self.data_ptr, self.nbytes)
        if status != 0:
            raise ZarkError(f"{self!r}: copying {self.nbytes} bytes to the host failed "
                            f"(runtime status {status})")
        return array

    def __dlpack_device__(self) -> tuple[DLDeviceType, int]:
        return self._device.dlpack_type, self._device.index

    def __dlpack__(self, *, stream: int | None = None, max_version: tuple[int, int] | None = None,
                   dl_device: tuple[int, int] | None = None, copy: bool | None = None) -> Any:
        """A DLPack capsule of this tensor (the Python array API's protocol).

        A versioned capsule ("dltensor_versioned") when `max_version` allows
        DLPack 1.x, the classic "dltensor" one otherwise. The bytes were
        complete and the device synchronized before the load returned, so no
        work of ours is pending on any stream: `stream` is checked, and no
        further synchronization is needed. `dl_device` of the CPU gives a host
        copy; `copy=True` a copy in new device memory (both finished before the
        capsule is returned).
        """
        version = _capsule_version(max_version)
        code, bits = _dlpack_type(self.dtype, version)
        shape = (self.nbytes,) if self.dtype == "F4" else self.shape
        own = (int(self._device.dlpack_type), self._device.index)
        wanted = own if dl_device is None else _dl_device(dl_device)
        if wanted == (DLDeviceType.CPU, 0):
            if stream is not None:
                raise ValueError("stream must be None for a capsule of host memory")
            if copy is False:
                raise ValueError(f"{self!r} is in device memory: a host capsule needs a copy")
            memory = _native.device_memory.allocate_host(self.nbytes)
            self._copy_into(memory, _native.copy_device_to_host)
            return _capsule(memory, 0, shape, code, bits, (DLDeviceType.CPU, 0), version,
                            _FLAG_IS_COPIED)
        if wanted != own:
            raise BufferError(f"{self!r} cannot be exported to DLPack device {wanted}")
        _check_stream(stream, self._device.dlpack_type)
        if not copy:
            return _capsule(self._memory, self._offset, shape, code, bits, own, version, 0)
        try:
            memory = _native.device_memory.allocate_device(max(self.nbytes, 1),
                                                           self._device.index)
        except RuntimeError as e:
            raise BufferError(f"{self!r}: {e}") from None
        self._copy_into(memory, _native.copy_device_to_device)
        return _capsule(memory, 0, shape, code, bits, own, version, _FLAG_IS_COPIED)

    def _copy_into(self, memory: Any, copy: Any) -> None:
        status = copy(memory.address, self.data_ptr, self.nbytes)
        if status != 0:
            memory.release()
            raise BufferError(f"{self!r}: copying {self.nbytes} bytes failed "
                              f"(runtime status {status})")

    def __repr__(self) -> str:
        return f"DeviceTensor(shape={self.shape}, dtype={self.dtype!r}, device={self.device!r})"


def _capsule(memory: Any, offset: int, shape: tuple[int, ...], code: int, bits: int,
             device: tuple[int, int], version: tuple[int, int] | None, flags: int) -> Any:
    return _native.to_dlpack(memory, offset, list(shape), code, bits, 1, int(device[0]),
                             device[1], version, flags if version else 0)


def _capsule_version(max_version: Any) -> tuple[int, int] | None:
    """The version of the capsule to hand out; None for the classic capsule."""
    if max_version is None:
        return None
    major, minor = _int_pair("max_version", "(major, minor)", max_version)
    if major < 0 or minor < 0:
        raise ValueError(f"max_version must be a pair of non-negative ints, not {max_version!r}")
    if major < 1:
        return None
    if major == 1:
        return (1, min(minor, _DLPACK_VERSION[1]))
    return _DLPACK_VERSION


def _dlpack_type(dtype: str, version: tuple[int, int] | None) -> tuple[int, int]:
    try:
        code, bits, since = _DLPACK_TYPES[dtype]
    except KeyError:
        raise BufferError(f"dtype {dtype} has no DLPack type") from None
    have = version or (0, 8)
    if have < since:
        asked = f"at most DLPack {version[0]}.{version[1]}" if version else "a classic capsule"
        raise BufferError(f"dtype {dtype} has a DLPack type code only from DLPack "
                          f"{since[0]}.{since[1]}; the consumer asked for {asked}")
    return code, bits


def _dl_device(dl_device: Any) -> tuple[int, int]:
    return _int_pair("dl_device", "(device type, index)", dl_device)


def _int_pair(name: str, form: str, value: Any) -> tuple[int, int]:
    """`value` as a pair of ints (an IntEnum counts; a bool or a float does not)."""
    try:
        first, second = value
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a {form} pair of ints, not {value!r}") from None
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in (first, second)):
        raise TypeError(f"{name} must be a {form} pair of ints, not {value!r}")
    return int(first), int(second)


def _check_stream(stream: Any, kind: DLDeviceType) -> None:
    """Checks a consumer's stream against the array API's values for the device
    kind. No synchronization follows: nothing of ours is pending on any stream."""
    if stream is None:
        return
    if not isinstance(stream, int) or isinstance(stream, bool):
        raise TypeError(f"stream must be an int or None, not {stream!r}")
    if stream < -1:
        raise ValueError(f"stream must be -1 or larger, not {stream}")
    if kind == DLDeviceType.CUDA and stream == 0:
        raise ValueError("stream 0 is ambiguous for CUDA: pass 1 for the legacy default "
                         "stream or 2 for the per-thread default stream")
    if kind == DLDeviceType.ROCM and stream in (1, 2):
        raise ValueError(f"stream {stream} is not a ROCm stream: pass 0 for the default stream")


# ---- container loads ---------------------------------------------------------------


class _NoDirectStorage(Exception):
    """The driver would not take this file; the fallback reader reads it."""


def load_tensors(f: OpenContainer, names: Iterable[str] | None, target: Device,
                 threads: int | None = None, *, reader: str | None = None,
                 verify: bool = True) -> dict[str, DeviceTensor]:
    """Device tensors for `names` (all by default) of the open container `f`.

    `reader` forces "direct" (the direct-storage reader) or "fallback" for raw
    tensors; by default the direct-storage reader is used when the driver opened.
    With `verify` False no checksum is checked (see load_into_arenas).
    """
    def fill(rt: _Runtime, infos: list[TensorInfo], addresses: dict[str, int],
             threads: int) -> None:
        use_direct = rt.direct_storage if reader is None else reader == "direct"
        _fill(f, infos, addresses, target, threads, use_direct)

    return load_into_arenas(f, names, target, threads, fill, verify)


def load_into_arenas(f: Any, names: Iterable[str] | None, target: Device, threads: int | None,
                     fill: Any, verify: bool = True) -> dict[str, DeviceTensor]:
    """Device tensors for `names` (all by default) of the open container `f`
    (a file or an object): checks the sizes, allocates the arenas, has
    `fill(runtime, infos, addresses, threads)` write every tensor to its
    address, then synchronizes. On any failure the arenas are freed.

    With `verify` False, `fill` gets the tensors without their checksums: a
    checksummed raw tensor is then read as a raw one, straight into place,
    and the others are decoded without the check."""
    if f.closed:
        raise ValueError(f"{f.path}: file is closed")
    infos = [f.info(n) for n in (f.keys() if names is None else names)]
    if not verify:
        infos = [info.without_checksums() for info in infos]
    for info in infos:
        # A size its stored bytes cannot back is refused before any device
        # memory is reserved for it.
        _reading.check_sizes(f.path, f.record(info.name))
    threads = _arguments.threads(threads, min(8, os.cpu_count() or 1))
    rt = _select(target, f.path)
    with _Allocation(f.path, target) as allocation:
        placed = allocation.place([(i.name, i.logical_nbytes) for i in infos])
        addresses = {i.name: memory.address + offset for i, (memory, offset) in zip(infos, placed)}
        fill(rt, infos, addresses, threads)
        _synchronize(f"{f.path}: after the load")
    return {i.name: DeviceTensor(memory, offset, i.dtype, i.shape, i.logical_nbytes, target)
            for i, (memory, offset) in zip(infos, placed)}


def _fill(f: OpenContainer, infos: list[TensorInfo], addresses: dict[str, int], target: Device,
          threads: int, use_direct: bool) -> None:
    """Reads and decodes every tensor into its device address; raises the first
    failure only after every read and decode has stopped."""
    raw = [i for i in infos if i.is_raw and i.logical_nbytes]
    # Every tensor with stored bytes or a checksum is decoded, whatever its
    # logical size, so that its checksum is verified.
    decoded = [i for i in infos if not i.is_raw
               and (i.logical_nbytes or i.stored_nbytes or i.checksum_type or i.chunks)]
    errors: list[BaseException] = []
    # The decoders copy on the pool's threads, so each selects the device first.
    with concurrent.futures.ThreadPoolExecutor(
            max_workers=threads, initializer=_native.select_device,
            initargs=(target.index,)) as pool:
        futures = [pool.submit(_decode, f, i, addresses[i.name]) for i in decoded]
        try:
            _read_raw(f, raw, addresses, target, threads, use_direct)
        except BaseException as e:  # still wait for the decoders writing into the arenas
            errors.append(e)
        for future in futures:
            if (error := future.exception()) is not None:
                errors.append(error)
    if errors:
        raise errors[0]


def _decode(f: OpenContainer, info: TensorInfo, address: int) -> None:
    try:
        if info.storage_format == CHUNKED:
            _native.decode_chunks_fd(descriptor(f.source), f.path, info.name, f.header_length,
                                 [dict(c) for c in info.chunks], info.logical_nbytes,
                                 info.shuffle_elem_size, address, True)
        else:
            _native.decode_payload_fd(descriptor(f.source), f.path, info.name, f.header_length + info.payload_offset,
                                  info.stored_nbytes, info.logical_nbytes, info.flags, info.codec,
                                  info.shuffle_elem_size, info.checksum_type, info.checksum,
                                  address, True)
    except RuntimeError as e:
        raise wrap(e, f.path, info.name) from e


def _pieces(nbytes: int, threads: int) -> list[tuple[int, int]]:
    """(offset, length) pieces of a raw tensor, spread over the reader's threads."""
    piece = max(_READ_PIECE, -(-nbytes // threads))
    return [(off, min(piece, nbytes - off)) for off in range(0, nbytes, piece)]


def _read_raw(f: OpenContainer, infos: list[TensorInfo], addresses: dict[str, int], target: Device,
              threads: int, use_direct: bool) -> None:
    if not infos:
        return
    jobs = [(i, cpp.gds_device_buffer(addresses[i.name], i.logical_nbytes, True),
             f.header_length + i.payload_offset, _pieces(i.logical_nbytes, threads))
            for i in infos]
    threads = min(threads, sum(len(pieces) for *_, pieces in jobs))
    if use_direct:
        try:
            return _read_direct(f, jobs, target, threads)
        except _NoDirectStorage:
            pass
    _read_fallback(f, jobs, target, threads)


def _direct_handle(f: OpenContainer) -> Any:
    """A driver handle on the file `f` has open (the same file even if its path
    has been replaced since), with O_DIRECT where the file system allows it."""
    path = f"/proc/self/fd/{descriptor(f.source)}"
    for direct in (True, False):
        try:
            return cpp.gds_file_handle(path, direct, True)
        except RuntimeError as e:
            if direct and str(e).endswith(f"open returned an error = {errno.EINVAL}"):
                continue
            raise _NoDirectStorage(str(e)) from e
    raise AssertionError("unreachable")


def _read_direct(f: OpenContainer, jobs, target: Device, threads: int) -> None:
    handle = _direct_handle(f)
    reader = cpp.gds_file_reader(threads, True, target.index)
    submitted = []
    try:
        for info, buffer, start, pieces in jobs:
            for off, length in pieces:
                read_id = reader.submit_read(handle, buffer, start + off, length, off,
                                             f.payload_end)
                submitted.append((read_id, off, length, info.name))
    finally:
        # Every submitted read is collected, so no worker outlives the arenas;
        # the handle closes now, also while an error is on its way out.
        failed = [(name, off, length, got) for read_id, off, length, name in submitted
                  if (got := reader.wait_read(read_id)) != length]
        del reader, handle
    if failed:
        name, off, length, got = failed[0]
        what = "failed" if got < 0 else f"read only {got} bytes"
        raise ZarkError(f"{f.path}: tensor {name}: direct-storage read of {length} bytes "
                        f"at byte {off} {what}")


def _read_fallback(f: OpenContainer, jobs, target: Device, threads: int) -> None:
    largest = max(length for *_, pieces in jobs for _, length in pieces)
    slice_kib = max(64, min(_SLICE_KIB, -(-largest // 1024)))
    # A reader kept from an earlier load of this device and thread count
    # still holds its pinned bounce buffer; a larger one serves as well.
    key = ("fallback reader", target.index, threads)
    kept = pinned_pool.take(key, slice_kib * threads * 1024)
    if kept is not None:
        bounce, reader = kept
    else:
        bounce = slice_kib * threads * 1024
        reader = cpp.nogds_file_reader(False, slice_kib * threads, threads, True, target.index)
    fd = descriptor(f.source)
    submitted, refused, submitted_all = [], None, False
    try:
        for info, buffer, start, pieces in jobs:
            for off, length in pieces:
                read_id = reader.submit_read(fd, buffer, start + off, length, off)
                if read_id < 0:
                    refused = info.name
                    break
                submitted.append((read_id, off, length, info.name))
            if refused:
                break
        submitted_all = True
    finally:
        failed = [(name, off, length) for read_id, off, length, name in submitted
                  if reader.wait_read(read_id) == 0]
        if refused or failed or not submitted_all:
            del reader  # its pinned buffer goes now, also while an error is on its way out
    if refused:
        raise ZarkError(f"{f.path}: tensor {refused}: cannot allocate the pinned bounce buffer "
                        f"({bounce // 1024} KiB)")
    if failed:
        name, off, length = failed[0]
        raise ZarkError(f"{f.path}: tensor {name}: read of {length} bytes at byte {off} "
                        f"into device memory failed")
    pinned_pool.give_back(key, bounce, reader, _nothing)


# ---- KV cache blocks ---------------------------------------------------------------


def load_kv_entry(fd: int, path: str, data_start: int, entry: KVEntry,
                  target: Device) -> DeviceTensor:
    """One ZARKKV entry of the file open at `fd` (its payloads from
    `data_start`) decoded into new device memory. An entry whose logical
    size does not match its dtype and shape comes as flat bytes ("U8"), as on
    the host."""
    dtype, shape = entry.dtype, tuple(entry.shape)
    if logical_shape_nbytes(dtype, shape) != entry.logical_nbytes:
        dtype, shape = "U8", (entry.logical_nbytes,)
    _select(target, path)
    with _Allocation(path, target) as allocation:
        ((memory, offset),) = allocation.place([(entry.name, entry.logical_nbytes)])
        try:
            _native.decode_kv_entry_fd(fd, path, entry.name,
                                   data_start + entry.payload_offset, entry.stored_nbytes,
                                   entry.logical_nbytes, entry.flags, entry.codec,
                                   entry.shuffle_elem_size, entry.checksum_type, entry.checksum,
                                   memory.address + offset, True)
        except RuntimeError as e:
            raise wrap(e, path, entry.name) from e
        _synchronize(f"{path}: tensor {entry.name}")
    return DeviceTensor(memory, offset, dtype, shape, entry.logical_nbytes, target)

