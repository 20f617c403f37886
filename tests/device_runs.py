"""Device loads against the stand-in GPU runtime and direct-storage driver, each
in a fresh interpreter, with the stand-ins' call logs read back.

The stand-ins run with CHECK_POINTERS on: a copy or a driver read whose device
side is not inside a live device allocation fails, so a load that wrote
anywhere else cannot pass. The runtime's log names every device allocation and
free by address.
"""

from __future__ import annotations

import textwrap
from dataclasses import dataclass
from pathlib import Path

import ml_dtypes
import numpy as np
import zstandard

import zarkload
from conftest import clean_env, run_json, run_python
from payload_cases import crc_field, shuffle
from zark_builder import Chunk, Container, Tensor

# Imports and helpers every subprocess script starts with.
PRELUDE = f"""
import ctypes, gc, json, os, sys, threading
sys.path.insert(0, {str(Path(__file__).parent)!r})
import numpy as np
import zarkload
from zarkload.loading import device as _device
from dlpack_abi import read_capsule, take_capsule

def calls_now():
    # the stand-in runtime's call log as it stands
    path = os.environ.get("FAKE_CUDA_CALL_LOG") or os.environ["FAKE_HIP_CALL_LOG"]
    return open(path).read().splitlines() if os.path.exists(path) else []
"""


@dataclass
class CallLog:
    lines: list[str]

    def values(self, prefix: str) -> list[str]:
        return [line[len(prefix):] for line in self.lines if line.startswith(prefix)]

    @property
    def allocations(self) -> list[str]:
        """Addresses of the device allocations that succeeded."""
        return self.values("malloc ptr=")

    @property
    def frees(self) -> list[str]:
        return self.values("free ptr=")

    @property
    def pinned(self) -> int:
        return sum(1 for line in self.lines
                   if line.startswith("host_alloc size=") and "failed" not in line)

    @property
    def pinned_frees(self) -> int:
        return self.lines.count("free_host")

    def assert_all_released(self) -> None:
        """Every device allocation freed exactly once, every pinned buffer freed."""
        assert sorted(self.frees) == sorted(self.allocations), self.lines
        assert self.pinned == self.pinned_frees, self.lines


class DeviceRun:
    """One fresh interpreter pointed at the stand-ins.

    `runtime` is a stand-in variant ("cuda", "hip", ...) or a path; `driver` a
    driver variant found through LD_LIBRARY_PATH ("cufile", "hipfile") or None
    for a machine without one. Settings are FAKE_* variables."""

    def __init__(self, fakes, tmp_path: Path, *, runtime: str = "cuda",
                 driver: str | None = "cufile", **settings: str):
        hip = runtime.startswith("hip")
        self.runtime_prefix = "FAKE_HIP_" if hip else "FAKE_CUDA_"
        self.driver_prefix = "FAKE_HIPFILE_" if hip else "FAKE_CUFILE_"
        self.runtime_log = tmp_path / "runtime.log"
        self.driver_log = tmp_path / "driver.log"
        for log in (self.runtime_log, self.driver_log):
            log.unlink(missing_ok=True)
        library = runtime if "/" in runtime else fakes.path(runtime)
        self.env = clean_env(ZARKLOAD_GPU_RUNTIME=library, **{
            self.runtime_prefix + "CALL_LOG": str(self.runtime_log),
            self.runtime_prefix + "CHECK_POINTERS": "1",
            self.driver_prefix + "CALL_LOG": str(self.driver_log),
            self.driver_prefix + "CHECK_POINTERS": "1",
        })
        if driver:
            self.env["LD_LIBRARY_PATH"] = fakes.library_path(driver)
        self.env.update(settings)

    def json(self, code: str):
        """Runs the prelude and `code`, whose last stdout line is JSON."""
        result, _ = run_json(PRELUDE + textwrap.dedent(code), env=self.env)
        return result

    def run(self, code: str, **kwargs):
        return run_python(PRELUDE + textwrap.dedent(code), env=self.env, **kwargs)

    @property
    def calls(self) -> CallLog:
        text = self.runtime_log.read_text() if self.runtime_log.exists() else ""
        return CallLog(text.splitlines())

    @property
    def driver_calls(self) -> list[str]:
        return self.driver_log.read_text().splitlines() if self.driver_log.exists() else []


# ---- sample files ------------------------------------------------------------------

def every_dtype_tensors(seed: int = 7) -> dict[str, object]:
    """One tensor per ZARK dtype (random bytes), plus a scalar, an empty and a
    compressible one."""
    rng = np.random.default_rng(seed)
    tensors: dict[str, object] = {}
    for name in zarkload.DTYPE_NAMES:
        if name == "F4":
            tensors["F4"] = zarkload.PackedF4(rng.integers(0, 256, 4, dtype=np.uint8), (7,))
            continue
        dtype = zarkload.format.dtypes.numpy_dtype(name)
        count = 24
        raw = rng.integers(0, 256, count * dtype.itemsize, dtype=np.uint8)
        if name == "BOOL":
            raw = raw & 1
        tensors[name] = raw.view(dtype).reshape(2, 3, 4)
    tensors["scalar"] = np.array(2.5, dtype=ml_dtypes.bfloat16)
    tensors["empty"] = np.zeros((0, 5), dtype=np.float32)
    tensors["compressible"] = np.tile(np.arange(64, dtype=np.float32), 64)
    return tensors


def chunked_container(path: Path) -> bytes:
    """A container with one byte-shuffled F32 tensor of three chunks (raw;
    shuffled ZSTD with CRC-32; shuffled ZSTD), one byte-shuffled ZSTD whole
    tensor and one raw tensor. Returns the chunked tensor's logical bytes."""
    logical = np.arange(96, dtype=np.float32).tobytes()      # 384 bytes
    pieces = [(0, 128, 0, 0), (128, 128, 3, 1), (256, 128, 3, 0)]
    payload, chunks = b"", []
    for chunk_id, (offset, size, flags, checksum_type) in enumerate(pieces):
        part = logical[offset:offset + size]
        stored = shuffle(part, 4) if flags & 2 else part
        stored = zstandard.ZstdCompressor().compress(stored) if flags & 1 else stored
        chunks.append(Chunk(0, chunk_id, offset, size, len(payload), len(stored),
                            codec=flags & 1, flags=flags, checksum_type=checksum_type,
                            checksum=crc_field(stored) if checksum_type else bytes(32)))
        payload += stored + bytes(-len(stored) % 8)
    shuffled_frame = zstandard.ZstdCompressor().compress(
        shuffle(np.arange(10, dtype=np.uint16).tobytes(), 2))
    shuffled_at = len(payload)
    payload += shuffled_frame + bytes(-len(shuffled_frame) % 8)
    raw_at = len(payload)
    payload += bytes(range(16))
    tensors = [
        Tensor("chunked", "F32", (96,), storage_format="chunked_raw_dense", stored_nbytes=0,
               shuffle=4),
        Tensor("shuffled", "U16", (10,), payload_offset=shuffled_at,
               stored_nbytes=len(shuffled_frame), tensor_flags=3, codec=1, shuffle=2),
        Tensor("raw", "U8", (16,), payload_offset=raw_at),
    ]
    path.write_bytes(Container(tensors, chunks=chunks, payload=payload).build())
    return logical


def wrong_checksums(path: Path) -> dict[str, bytes]:
    """A container whose payloads are sound and whose checksum fields are
    wrong: a raw tensor (CRC-32), a compressed one (SHA-256) and a chunked
    one (one chunk with CRC-32). Returns each tensor's logical bytes."""
    raw = bytes(range(64))
    plain = np.arange(10, dtype=np.uint16).tobytes()
    frame = zstandard.ZstdCompressor().compress(plain)
    chunked = np.arange(32, dtype=np.float32).tobytes()
    payload = raw + frame + bytes(-len(frame) % 8)
    chunk_at = len(payload)
    payload += chunked
    wrong = crc_field(b"something else")
    tensors = [
        Tensor("raw", "U8", (64,), checksum_type=1, checksum=wrong),
        Tensor("packed", "U16", (10,), payload_offset=len(raw), stored_nbytes=len(frame),
               tensor_flags=1, codec=1, checksum_type=2, checksum=bytes(range(32))),
        Tensor("chunked", "F32", (32,), storage_format="chunked_raw_dense", stored_nbytes=0),
    ]
    chunks = [Chunk(2, 0, 0, 64, chunk_at, 64),
              Chunk(2, 1, 64, 64, chunk_at + 64, 64, checksum_type=1, checksum=wrong)]
    path.write_bytes(Container(tensors, chunks=chunks, payload=payload).build())
    return {"raw": raw, "packed": plain, "chunked": chunked}
