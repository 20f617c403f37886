"""Checks of the numbers the public functions pass on to the native modules.

The native side takes fixed-width integers; a Python value that does not fit
would otherwise fail inside the binding layer with a message about C++ types
rather than about the argument. Each check names the argument: TypeError for
a value of the wrong kind, ValueError for one out of range.
"""

from __future__ import annotations

import functools
import math
import os
from typing import Any

U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF
# ZSTD's own level range: ZSTD_minCLevel() to ZSTD_maxCLevel().
ZSTD_LEVELS = (-(1 << 17), 22)
# More worker threads than this only costs memory and start-up time.
MAX_THREADS = 1024


def integer(name: str, value: Any, low: int, high: int) -> int:
    """`value` as an int within [low, high]; bools are not integers here."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value!r}")
    return int(value)


def level(value: Any) -> int:
    """A ZSTD compression level."""
    return integer("level", value, *ZSTD_LEVELS)


def min_ratio(value: Any) -> float:
    """A compressed-to-raw size ratio in (0, 1]."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"min_ratio must be a number, not {value!r}")
    if math.isnan(value) or not 0 < value <= 1:
        raise ValueError(f"min_ratio must be in (0, 1], not {value!r}")
    return float(value)


@functools.cache
def cores() -> int:
    """The machine's CPU count. Asked once: os.cpu_count() reads the system's
    CPU list on every call (about 10 us), which a one-tensor get would pay
    each time only to compute a default it does not use."""
    return os.cpu_count() or 1


def threads(value: Any, default: int) -> int:
    """A worker thread count; None gives `default`."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"threads must be a positive int, not {value!r}")
    if value > MAX_THREADS:
        raise ValueError(f"threads must be at most {MAX_THREADS}, not {value!r}")
    return value


def u32_fields(what: str, record: dict[str, Any]) -> dict[str, Any]:
    """`record` after checking that each value is an int that fits 32 bits."""
    for key, value in record.items():
        integer(f"{what} field {key}", value, 0, U32_MAX)
    return record
