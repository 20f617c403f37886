"""Load throughput of one container, per reader and decoder.

Shared by `zarkload bench FILE [--device cuda:0]` and bench/load.py, so both
report the same figures. Each path loads the tensors it serves `repeat` times into arrays
allocated once; the median wall time gives the throughput.
"""

from __future__ import annotations

import os
import statistics
import time
from collections.abc import Callable, Mapping
from typing import Any

from .. import cpp
from ..format.constants import CHUNKED
from ..format.dtypes import array_for
from ..format.records import TensorInfo
from ..loading import reading as _reading
from ..loading.container import ZarkFile
from ..loading.device import load_tensors, parse_device, runtime
from ..loading.s3 import S3ZarkFile
from ..sources.file import descriptor

_SLICE_KIB = 16 * 1024


def _median_seconds(run: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(max(1, repeat)):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _add_row(rows: list[dict], label: str, served: list[TensorInfo], run: Callable[[], object],
             repeat: int) -> None:
    """Times `run`, which loads the tensors `served`, and adds its row."""
    if not served:
        return
    nbytes = sum(i.logical_nbytes for i in served)
    seconds = _median_seconds(run, repeat)
    rows.append({"path": label, "tensors": len(served), "bytes": nbytes,
                 "seconds": seconds, "gbps": nbytes / seconds / 1e9 if seconds else 0.0})


def _raw_reads(f: ZarkFile, infos: list[TensorInfo], arrays, threads: int, kind: str):
    """A run of every raw tensor through one reader kind, whole tensors per read."""
    fd = os.open(f.path, os.O_RDONLY | os.O_CLOEXEC)
    buffers = [(i, cpp.gds_device_buffer(arrays[i.name].ctypes.data, i.logical_nbytes, False))
               for i in infos]

    def run() -> None:
        if kind == "gds":
            gds = cpp.gds_file_reader(threads, False, -1)
            handle = cpp.gds_file_handle(f.path, False, False)
            ids = [gds.submit_read(handle, buf, f.header_length + i.payload_offset,
                                   i.logical_nbytes, 0, f.payload_end) for i, buf in buffers]
            ok = all(gds.wait_read(x) == i.logical_nbytes for x, (i, _) in zip(ids, buffers))
        else:
            nogds = cpp.nogds_file_reader(kind == "mmap", _SLICE_KIB * threads, threads, False, -1)
            ids = [nogds.submit_read(fd, buf, f.header_length + i.payload_offset,
                                     i.logical_nbytes, 0) for i, buf in buffers]
            ok = all(nogds.wait_read(x) != 0 for x in ids)
        if not ok:
            raise RuntimeError(f"{f.path}: a {kind} read failed")

    return run, lambda: os.close(fd)


def bench_file(path: str, *, threads: int = 4, repeat: int = 5) -> list[dict]:
    """One row per load path: tensors, bytes, median seconds and GB/s."""
    rows: list[dict] = []
    with ZarkFile(path) as f:
        infos = [f.info(n) for n in f.keys()]
        arrays = {i.name: array_for(i.dtype, i.shape) for i in infos}
        raw = [i for i in infos if i.is_raw and i.logical_nbytes]
        whole = [i for i in infos if i.storage_format != CHUNKED and not i.is_raw]
        chunked = [i for i in infos if i.storage_format == CHUNKED]

        def add(label: str, served: list[TensorInfo], run: Callable[[], object]) -> None:
            _add_row(rows, label, served, run, repeat)

        for label, kind in (("gds_file_reader (pread)", "gds"),
                            ("nogds_file_reader (pread)", "pread"),
                            ("nogds_file_reader (mmap)", "mmap")):
            if raw:
                run, done = _raw_reads(f, raw, arrays, threads, kind)
                try:
                    add(label, raw, run)
                finally:
                    done()
        def decode_all(served: list[TensorInfo]) -> None:
            with f.lease() as source:
                decoder = _reading.FdSource(descriptor(source), f.path, f.header_length)
                for i in served:
                    decoder.decode(f.record(i.name), arrays[i.name].ctypes.data)

        add("decode_payload_fd", whole, lambda: decode_all(whole))
        add("decode_chunks_fd", chunked, lambda: decode_all(chunked))
        add(f"zarkload.load (threads={threads})", infos, lambda: f.load(threads=threads))
    return rows


def bench_device(path: str, device: str, *, threads: int = 4, repeat: int = 5) -> list[dict]:
    """Device loads of one container, one row per path, after the host load of
    the same tensors: raw tensors through the direct-storage reader (when the
    driver opened) and through the fallback reader, the decoded tensors, and the
    whole load. Each run allocates and releases its device memory, as a load does."""
    target = parse_device(device)
    if target is None:
        raise ValueError(f"bench --device needs a GPU device such as cuda:0, not {device!r}")
    rows: list[dict] = []
    with ZarkFile(path) as f:
        infos = [f.info(n) for n in f.keys()]
        raw = [i for i in infos if i.is_raw and i.logical_nbytes]
        decoded = [i for i in infos if not i.is_raw and i.logical_nbytes]

        def device_load(served: list[TensorInfo] | None, reader: str | None = None):
            names = None if served is None else [i.name for i in served]
            return lambda: load_tensors(f, names, target, threads, reader=reader)

        direct = runtime().direct_storage
        _add_row(rows, f"host: zarkload.load (threads={threads})", infos,
                 lambda: f.load(threads=threads), repeat)
        if direct:
            _add_row(rows, "device: direct-storage reader", raw, device_load(raw, "direct"), repeat)
        _add_row(rows, "device: fallback reader" + ("" if direct else " (no direct-storage driver)"),
                 raw, device_load(raw, "fallback"), repeat)
        _add_row(rows, "device: decoders", decoded, device_load(decoded), repeat)
        _add_row(rows, f"device: zarkload.load (device={target})", infos, device_load(None),
                 repeat)
    return rows


def bench_url(url: str, *, threads: int = 4, repeat: int = 5,
              storage_options: Mapping[str, Any] | None = None) -> list[dict]:
    """`zarkload bench` rows for an object: the whole load, streamed."""
    with S3ZarkFile(url, storage_options) as f:
        nbytes = sum(f.info(n).logical_nbytes for n in f.keys())
        times = []
        for _ in range(max(1, repeat)):
            start = time.perf_counter()
            f.load(threads=threads)
            times.append(time.perf_counter() - start)
        seconds = statistics.median(times)
        label = (f"zarkload.load from S3 ({f.options.concurrency} GETs of "
                 f"{f.options.part_size >> 20} MiB in flight, threads={threads})")
    return [{"path": label, "tensors": len(f), "bytes": nbytes, "seconds": seconds,
             "gbps": nbytes / seconds / 1e9 if seconds else 0.0}]
