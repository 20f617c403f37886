"""Small independent helpers for payload tests: checksum fields, byte
shuffling, destination buffers and stored-payload files."""

from __future__ import annotations

import ctypes
import hashlib
import os
import struct
import zlib
from pathlib import Path

ZERO_FIELD = bytes(32)
NO_FD = 999_999  # a descriptor number that is never open: any read through it fails


def crc_field(stored: bytes) -> bytes:
    return struct.pack("<I", zlib.crc32(stored)) + bytes(28)


def sha_field(stored: bytes) -> bytes:
    return hashlib.sha256(stored).digest()


def shuffle(data: bytes, width: int) -> bytes:
    """Byte planes: plane i holds byte i of every element, in element order."""
    return b"".join(data[i::width] for i in range(width))


def open_fds() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


class Destination:
    """A host buffer pre-filled with a sentinel, so untouched bytes show."""

    SENTINEL = 0xA5

    def __init__(self, size: int):
        self.size = size
        self.buffer = ctypes.create_string_buffer(bytes([self.SENTINEL]) * max(size, 1))
        self.address = ctypes.addressof(self.buffer)

    @property
    def bytes(self) -> bytes:
        return self.buffer.raw[: self.size]

    def untouched(self, start: int = 0, end: int | None = None) -> bool:
        return set(self.bytes[start:end]) <= {self.SENTINEL}


class PayloadFile:
    """A file holding stored payloads after a prefix, opened read-only."""

    def __init__(self, path: Path, prefix: bytes = b""):
        self.path = path
        self.data = bytearray(prefix)

    def add(self, stored: bytes) -> int:
        """Appends `stored` and returns its absolute offset."""
        offset = len(self.data)
        self.data += stored
        return offset

    def open(self) -> int:
        self.path.write_bytes(bytes(self.data))
        return os.open(self.path, os.O_RDONLY)


def io_log(fakes, tmp_path: Path, code: str, **settings: str) -> list[str]:
    """Runs `code` in a fresh interpreter under the preloaded file-I/O stand-in
    and returns its call log: one line per sendfile or pread, each ending in
    gil=1 or gil=0 for whether the interpreter lock was held."""
    from conftest import clean_env, run_python

    log = tmp_path / "io.log"
    env = clean_env(LD_PRELOAD=fakes.path("file_io"), FAKE_IO_LOG=str(log), **settings)
    run_python(code, env=env)
    return log.read_text().splitlines() if log.exists() else []
