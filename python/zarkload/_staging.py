"""Where the payload bytes of a save come from before the container is assembled.

The native writer copies payloads from named source files. Arrays already in
memory are handed to it through this process's own memory file,
`/proc/self/mem`, at the array's address, so an uncompressed save writes no
copy of the model besides the container itself. The encoder reads only
regular files whose size covers the range, so for compression (and wherever
the memory file cannot be read) the arrays are first written to a scratch
file beside the destination, which is dropped as soon as it has been encoded.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Iterable
from typing import Any

import numpy as np

from . import cpp
from ._replace import Scratch

_MEMORY_FILE = "/proc/self/mem"


@functools.cache
def memory_source() -> str | None:
    """The path through which this process can read its own memory, or None."""
    probe = np.frombuffer(os.urandom(64), dtype=np.uint8)
    try:
        fd = os.open(_MEMORY_FILE, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        ok = os.pread(fd, probe.nbytes, probe.ctypes.data) == probe.tobytes()
    except (OSError, OverflowError):
        ok = False
    finally:
        os.close(fd)
    return _MEMORY_FILE if ok else None


class Staging:
    """The scratch files of one save, beside its destination; all removed on exit."""

    def __init__(self, destination: str):
        self._directory, self._name = os.path.split(destination)
        self._scratches: list[Scratch] = []

    def scratch(self) -> str:
        """The path of a new, empty scratch file."""
        s = Scratch(self._directory, self._name)
        self._scratches.append(s)
        return s.path

    def drop(self, path: str) -> None:
        """Removes the scratch file at `path` now, freeing its space."""
        for s in self._scratches:
            if s.path == path:
                s.close()

    def raw_records(self, arrays: Iterable[tuple[str, str, tuple, np.ndarray]],
                    source: str | None) -> list[dict[str, Any]]:
        """One writer record per array, whose source is the array's own bytes:
        in memory when `source` is the memory file, else copied to a scratch file.

        The arrays must stay alive until the records have been written.
        """
        if source is None:
            records = _records_in_file(arrays, self.scratch())
        else:
            records = [_record(name, dtype, shape, data.nbytes, source, data.ctypes.data)
                       for name, dtype, shape, data in arrays]
        _set_payload_offsets(records)
        return records

    def encoded_records(self, arrays: Iterable[tuple[str, str, tuple, np.ndarray]], level: int,
                        min_ratio: float) -> list[dict[str, Any]]:
        """Writer records of the arrays, compressed with ZSTD where it pays,
        their payloads in a scratch file."""
        raw = self.scratch()
        records = _records_in_file(arrays, raw)
        _set_payload_offsets(records)
        encoded = cpp.encode_file_tensors(self.scratch(), records, 1, level, float(min_ratio))
        self.drop(raw)
        return encoded

    def own_words(self, text: str, replacement: str) -> str:
        """`text` with the paths of our scratch files replaced by `replacement`."""
        for s in self._scratches:
            text = text.replace(s.path, replacement)
        return text.replace(_MEMORY_FILE, "memory")

    def __enter__(self) -> Staging:
        return self

    def __exit__(self, *exc) -> None:
        for s in self._scratches:
            s.close()


def _record(name: str, dtype: str, shape: tuple, nbytes: int, source: str, offset: int
            ) -> dict[str, Any]:
    return {"name": name, "logical_dtype": dtype, "shape": [int(d) for d in shape],
            "payload_offset": None, "logical_nbytes": nbytes, "stored_nbytes": nbytes,
            "src_filename": source, "src_offset": offset}


def _records_in_file(arrays, path: str) -> list[dict[str, Any]]:
    """Writes every array's bytes back to back into `path` and returns their records."""
    records, offset = [], 0
    with open(path, "wb") as out:
        for name, dtype, shape, data in arrays:
            if data.nbytes:
                out.write(data.reshape(-1).view(np.uint8).data)
            records.append(_record(name, dtype, shape, data.nbytes, path, offset))
            offset += data.nbytes
    return records


def _set_payload_offsets(records: list[dict[str, Any]]) -> None:
    """Places the payloads back to back, in record order, as the writer writes them."""
    offset = 0
    for rec in records:
        rec["payload_offset"] = offset
        offset += rec["stored_nbytes"]

