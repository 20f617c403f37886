"""The one mapping between ZARK dtype names and NumPy dtypes.

NumPy lacks bfloat16 and the 8-bit float kinds; they come from ``ml_dtypes``.
"F4" (two 4-bit values per byte) has no array type of its own: such tensors
travel as packed ``uint8`` bytes, see :class:`PackedF4`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import ml_dtypes
import numpy as np

# Arrays of dtypes that .npy cannot describe travel in .npz files as unsigned
# integers of the same width, with their ZARK dtype names under this key.
NPZ_DTYPES_KEY = "__zarkload_dtypes__"
# Most dimensions a tensor may have: NumPy arrays hold no more.
MAX_RANK = 64

_BY_NAME: dict[str, np.dtype] = {
    "BOOL": np.dtype(np.bool_),
    "I8": np.dtype(np.int8),
    "U8": np.dtype(np.uint8),
    "F8_E5M2": np.dtype(ml_dtypes.float8_e5m2),
    "F8_E4M3": np.dtype(ml_dtypes.float8_e4m3fn),
    "F8_E8M0": np.dtype(ml_dtypes.float8_e8m0fnu),
    "I16": np.dtype("<i2"),
    "U16": np.dtype("<u2"),
    "F16": np.dtype("<f2"),
    "BF16": np.dtype(ml_dtypes.bfloat16),
    "I32": np.dtype("<i4"),
    "U32": np.dtype("<u4"),
    "F32": np.dtype("<f4"),
    "I64": np.dtype("<i8"),
    "U64": np.dtype("<u8"),
    "F64": np.dtype("<f8"),
}
_BY_DTYPE: dict[np.dtype, str] = {dt: name for name, dt in _BY_NAME.items()}

DTYPE_NAMES: tuple[str, ...] = (*_BY_NAME, "F4")


@dataclass(frozen=True)
class PackedF4:
    """4-bit float values packed two per byte, low nibble first, with their shape.

    ``packed`` holds ``ceil(prod(shape) / 2)`` bytes: a ``uint8`` array, or
    integers that are all bytes (0 to 255); anything else is refused rather
    than cast.
    """

    packed: np.ndarray
    shape: tuple[int, ...]

    def __post_init__(self) -> None:
        packed = np.ascontiguousarray(_packed_bytes(self.packed)).reshape(-1)
        shape = tuple(int(d) for d in self.shape)
        if any(d < 0 for d in shape):
            raise ValueError(f"negative dimension in F4 shape {shape}")
        need = (math.prod(shape) + 1) // 2
        if packed.size != need:
            raise ValueError(f"F4 shape {shape} needs {need} packed bytes, got {packed.size}")
        object.__setattr__(self, "packed", packed)
        object.__setattr__(self, "shape", shape)


def _packed_bytes(values) -> np.ndarray:
    """`values` as uint8, refusing anything that is not exactly bytes."""
    array = np.asarray(values)
    if array.dtype == np.uint8:
        return array
    if array.dtype.kind not in "iu" and not (array.size == 0 and array.dtype == np.float64):
        raise TypeError(f"F4 packed bytes must be uint8 or integers, not {array.dtype}")
    if array.size and (array.min() < 0 or array.max() > 255):
        raise ValueError(f"F4 packed bytes must lie in 0..255, got values from {array.min()} "
                         f"to {array.max()}")
    return array.astype(np.uint8)


def numpy_dtype(name: str) -> np.dtype:
    """The array dtype a tensor of dtype `name` loads as (packed uint8 for "F4")."""
    if name == "F4":
        return np.dtype(np.uint8)
    try:
        return _BY_NAME[name]
    except KeyError:
        raise ValueError(f"unknown ZARK dtype {name!r}") from None


def zark_dtype(dtype: np.dtype) -> str:
    """The ZARK dtype name of an array dtype (any byte order)."""
    dt = np.dtype(dtype)
    if dt.byteorder == ">":
        dt = dt.newbyteorder("<")
    try:
        return _BY_DTYPE[dt]
    except KeyError:
        raise TypeError(f"arrays of dtype {dtype} cannot be stored in a ZARK file") from None


def logical_shape_nbytes(name: str, shape: tuple[int, ...]) -> int:
    count = math.prod(shape)
    return (count + 1) // 2 if name == "F4" else count * numpy_dtype(name).itemsize


def array_for(name: str, shape: tuple[int, ...]) -> np.ndarray:
    """An uninitialised array to load a tensor into: its own shape, or the
    packed bytes of an "F4" tensor."""
    if name == "F4":
        return np.empty(logical_shape_nbytes(name, shape), dtype=np.uint8)
    return np.empty(shape, dtype=numpy_dtype(name))


def little_endian_bytes(array: np.ndarray) -> np.ndarray:
    """A C-contiguous little-endian copy of `array`, or `array` itself when it is one."""
    if array.dtype.byteorder == ">":
        array = array.astype(array.dtype.newbyteorder("<"))
    return np.ascontiguousarray(array)
