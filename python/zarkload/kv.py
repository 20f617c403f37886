"""ZARKKV files: blocks of an attention key/value cache, one entry per block.

    zarkload.kv.save("cache.zkv", [
        {"layer_id": 0, "kv_role": 0, "sequence_id": 7, "token_start": 0,
         "token_count": 16, "data": keys},
    ])
    with zarkload.kv.open("cache.zkv") as f:
        keys = f.get(f.select(layer_id=0, kv_role=0)[0])
"""

from __future__ import annotations

import os
import weakref
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from . import _native
from .common import arguments as _arguments
from .loading.device import DeviceLike, DeviceTensor, load_kv_entry, parse_device
from .format.dtypes import PackedF4, array_for, little_endian_bytes, zark_dtype
from ._errors import wrap
from .common.files import fspath, open_regular
from .format.metadata import with_alignment, writable
from .saving.replace import parses, replacing
from .saving.plan import named_tensor
from .format.constants import CHECKSUM_KINDS
from .format.kv import KVEntry

_BLOCK_FIELDS = ("name", "layer_id", "kv_role", "sequence_id", "token_start", "token_count")
# The widest integer each numeric block field is stored as.
_BLOCK_FIELD_LIMITS = {"layer_id": _arguments.U32_MAX, "kv_role": _arguments.U32_MAX,
                       "sequence_id": _arguments.U64_MAX, "token_start": _arguments.U64_MAX,
                       "token_count": _arguments.U64_MAX}


def save(path: str | os.PathLike, blocks: Iterable[Mapping[str, Any]], *,
         metadata: Mapping[str, Any] | None = None, checksum: str | None = "sha256",
         alignment: int = 32) -> None:
    """Writes `blocks` to a ZARKKV file.

    Each block is a mapping with an array under "data" and optionally "name"
    (default "kv.<position>"), "layer_id", "kv_role", "sequence_id",
    "token_start" and "token_count". Checksums ("sha256", "crc32" or None)
    are computed over each block's bytes. As with `zarkload.save`, the file is
    written beside `path` and renamed over it only once it is complete, flushed
    and parses, keeping the replaced file's mode and following a symlink.
    """
    path = fspath(path)
    if checksum not in CHECKSUM_KINDS:
        raise ValueError(f"checksum must be None, 'crc32' or 'sha256', not {checksum!r}")
    meta = with_alignment(writable(metadata, reserved=frozenset()), alignment, 32)
    entries = []
    for position, block in enumerate(blocks):
        if "data" not in block:
            raise ValueError(f"block {position} has no 'data' array")
        array = named_tensor(block.get("name", f"kv.{position}"), block["data"])
        if isinstance(array, PackedF4):
            raise TypeError(f"block {position}: F4 blocks cannot be stored in a KV file")
        entry = {k: block[k] for k in _BLOCK_FIELDS if k in block}
        for key, limit in _BLOCK_FIELD_LIMITS.items():
            if key in entry:
                _arguments.integer(f"block {position} {key}", entry[key], 0, limit)
        entry.update({
            "logical_dtype": zark_dtype(array.dtype),
            "shape": [int(d) for d in array.shape],
            "data": little_endian_bytes(array).tobytes(),
            "checksum_type": CHECKSUM_KINDS[checksum],
        })
        entries.append(entry)
    check = parses("KV file", _native.parse_kv_fd, lambda found: len(found["entries"]) == len(entries))
    with replacing(path, check) as partial:
        try:
            _native.write_kv_file(partial.path, entries, meta, alignment)
        except RuntimeError as e:
            raise partial.failed(e) from e


class KVFile:
    """An open ZARKKV file. Use as a context manager, or call close()."""

    def __init__(self, path: str | os.PathLike):
        self.path = fspath(path)
        fd = open_regular(self.path)
        try:
            parsed = _native.parse_kv_fd(fd, self.path, os.fstat(fd).st_size)
        except RuntimeError as e:
            os.close(fd)
            raise wrap(e, self.path) from e
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        self._closer = weakref.finalize(self, os.close, fd)
        self.metadata: dict[str, Any] = parsed["metadata"]
        self.data_start: int = parsed["payload_offset"]
        self.entries: list[KVEntry] = [KVEntry.from_dict(e) for e in parsed["entries"]]

    def select(self, *, layer_id: int | None = None, kv_role: int | None = None,
               sequence_id: int | None = None) -> list[KVEntry]:
        """The entries matching every field given."""
        wanted = {"layer_id": layer_id, "kv_role": kv_role, "sequence_id": sequence_id}
        return [e for e in self.entries
                if all(v is None or getattr(e, k) == v for k, v in wanted.items())]

    def get(self, entry: KVEntry | int | str, *,
            device: DeviceLike = "cpu") -> np.ndarray | DeviceTensor:
        """A new array holding one entry, chosen by record, id or name; with a
        GPU `device`, a DeviceTensor in device memory."""
        if not self._closer.alive:
            raise ValueError(f"{self.path}: file is closed")
        entry = self._find(entry)
        if device != "cpu" and (target := parse_device(device)) is not None:
            return load_kv_entry(self._fd, self.path, self.data_start, entry, target)
        array = array_for(entry.dtype, entry.shape)
        if array.nbytes != entry.logical_nbytes:
            # The writer allows any logical size; an array cannot hold a mismatch.
            array = np.empty(entry.logical_nbytes, dtype=np.uint8)
        try:
            _native.decode_kv_entry_fd(self._fd, self.path, entry.name,
                                   self.data_start + entry.payload_offset, entry.stored_nbytes,
                                   entry.logical_nbytes, entry.flags, entry.codec,
                                   entry.shuffle_elem_size, entry.checksum_type, entry.checksum,
                                   array.ctypes.data, False)
        except RuntimeError as e:
            raise wrap(e, self.path, entry.name) from e
        return array

    def _find(self, key: KVEntry | int | str) -> KVEntry:
        if isinstance(key, KVEntry):
            return key
        for e in self.entries:
            if (e.entry_id if isinstance(key, int) else e.name) == key:
                return e
        raise KeyError(f"{self.path}: no entry {key!r}")

    def close(self) -> None:
        self._closer()

    def __enter__(self) -> KVFile:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def open(path: str | os.PathLike) -> KVFile:  # noqa: A001 - mirrors builtins.open
    """Opens a ZARKKV file for reading."""
    return KVFile(path)
