"""Metadata values the writers can store, and the keys that describe layout.

The package's writers (zarkload._native) store strings, booleans, integers
from -2**63 to 2**64 - 1, floats, and lists of strings, of integers or of
floats. Anything else would fail inside the writer with a message about the
wrong format, or (lists of bools) come back as something else, so it is
refused here first, naming the key.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Mapping
from typing import Any

import numpy as np

# Keys that describe the layout of a container: the byte layout, which the
# writer derives from what it writes ("general.alignment" from its alignment
# argument), and the bounds the parser checks the directories against. No
# footer overlay may change them: the layout is fixed once written, and a
# value that disagrees with the directories leaves a file that cannot be opened.
STRUCTURAL_KEYS = frozenset({
    "general.alignment",
    "zark.tensor_info.format",
    "zark.chunk_directory.count", "zark.chunk_directory.format",
    "zark.segment_directory.count", "zark.segment_directory.format",
    "zark.moe.expert_table.count", "zark.moe.expert_table.format",
    "zark.moe.n_experts", "zark.directory_crc32", "zark.header_crc32",
})

# Structural keys a caller may still pass to save(): the writer checks them
# against what it derives and writes.
DERIVED_KEYS = frozenset({"general.alignment", "zark.moe.n_experts"})

# The conversion that wrote a container of a sharded model: the same random
# id is in every container of the model and in its index, so that a
# container of another conversion under a listed name is found out.
SHARD_SET_KEY = "zark.shard_set"
# Keys only the package's own writers set, neither save() nor an overlay.
WRITER_KEYS = frozenset({SHARD_SET_KEY})
# Every key a caller's metadata may not hold.
RESERVED_KEYS = STRUCTURAL_KEYS | WRITER_KEYS

_U64_MAX = 0xFFFFFFFFFFFFFFFF
_I64_MIN = -(1 << 63)
_I64_MAX = (1 << 63) - 1


class MetadataError(ValueError):
    """A metadata key or value the file cannot hold."""


def writable(metadata: Mapping[str, Any] | None, *, reserved: frozenset[str] = RESERVED_KEYS
             ) -> dict[str, Any]:
    """A plain dict of `metadata` ready for a native writer.

    Raises MetadataError naming the key for a key in `reserved` and for a
    value the writers cannot store as given. NumPy integer and bool scalars
    become Python ones.
    """
    result: dict[str, Any] = {}
    for key, value in (metadata or {}).items():
        if not isinstance(key, str):
            raise MetadataError(f"metadata keys must be str, not {key!r}")
        _check_text(key, key, "the key")
        if key in reserved & WRITER_KEYS:
            raise MetadataError(f"metadata key {key!r} is set by the converter for the "
                                f"containers of a sharded model, not by the caller")
        if key in reserved:
            raise MetadataError(f"metadata key {key!r} describes the file's layout and is "
                                f"set by the writer, not by the caller")
        result[key] = _writable_value(key, value)
    return result


def _check_text(key: str, text: str, what: str) -> None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        shown = key.encode("utf-8", "backslashreplace").decode("utf-8")
        raise MetadataError(f"metadata {shown}: {what} is not valid UTF-8 text") from None


def _writable_value(key: str, value: Any) -> Any:
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return _integer(key, int(value), _U64_MAX)
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, str):
        _check_text(key, value, "the value")
        return value
    if isinstance(value, (list, tuple)):
        return _writable_list(key, value)
    raise MetadataError(f"metadata {key}: values of type {type(value).__name__} cannot be "
                        f"stored (str, bool, int, float or a list of str, int or float)")


def _integer(key: str, value: int, top: int) -> int:
    if value < _I64_MIN:
        raise MetadataError(f"metadata {key}={value}: integers below {_I64_MIN} cannot be stored")
    if value > top:
        raise MetadataError(f"metadata {key}={value}: integers above {top} cannot be stored"
                            + (" in a list holding negative ones" if top == _I64_MAX else ""))
    return value


def _writable_list(key: str, items: list | tuple) -> list:
    if all(isinstance(v, str) for v in items):
        for v in items:
            _check_text(key, v, "a value")
        return list(items)
    if any(isinstance(v, (bool, np.bool_)) for v in items):
        raise MetadataError(f"metadata {key}: lists of bools cannot be stored (they would "
                            f"read back as ints)")
    if all(isinstance(v, (int, np.integer)) for v in items):
        top = _I64_MAX if any(v < 0 for v in items) else _U64_MAX
        return [_integer(key, int(v), top) for v in items]
    if all(isinstance(v, (int, np.integer, float, np.floating)) for v in items):
        return [float(v) for v in items]
    raise MetadataError(f"metadata {key}: a list must hold only str or only numbers")


def same_value(a: Any, b: Any) -> bool:
    """True when `a` and `b` are the same metadata value: same type and same
    value, element by element for lists (so True is not 1, and NaN is NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    return a == b


def with_alignment(meta: dict[str, Any], alignment: Any, default: int) -> dict[str, Any]:
    """`meta` with "general.alignment" set from the writer's `alignment`
    argument (left out when it is the `default`); a value already in `meta`
    must agree with it."""
    if (isinstance(alignment, bool) or not isinstance(alignment, int)
            or not 1 <= alignment <= _U64_MAX):
        raise ValueError(f"alignment must be a positive int below 2**64, not {alignment!r}")
    if "general.alignment" in meta and meta["general.alignment"] != alignment:
        raise ValueError("metadata 'general.alignment' disagrees with the alignment argument")
    if alignment != default:
        meta["general.alignment"] = alignment
    return meta
