"""What zarkload.save takes as a tensor, turned into host NumPy arrays.

A tensor may be a NumPy array, a torch tensor (Parameters, views and tensors
on a device included), a DeviceTensor, or any object with ``__array__`` or
``__dlpack__``. torch is never imported here: a torch tensor exists only once
its owner has imported torch, so it is recognised through ``sys.modules``.
NumPy has no bfloat16 or 8-bit floats of its own; tensors of those dtypes are
viewed as their bytes and reinterpreted as the ``ml_dtypes`` types, so a
contiguous CPU tensor is never copied.
"""

from __future__ import annotations

import ctypes
import math
import sys
from typing import Any

import numpy as np

from ..loading.device import _DLPACK_TYPES, DeviceTensor
from ..format.dtypes import PackedF4, numpy_dtype

# The ZARK dtype of each torch dtype that has one, by torch's name for it.
TORCH_DTYPES: dict[str, str] = {
    "bool": "BOOL", "int8": "I8", "uint8": "U8", "int16": "I16", "uint16": "U16",
    "int32": "I32", "uint32": "U32", "int64": "I64", "uint64": "U64",
    "float16": "F16", "bfloat16": "BF16", "float32": "F32", "float64": "F64",
    "float8_e4m3fn": "F8_E4M3", "float8_e5m2": "F8_E5M2", "float8_e8m0fnu": "F8_E8M0",
    # Two 4-bit floats a byte, low nibble first, the last dimension counting bytes.
    "float4_e2m1fn_x2": "F4",
}
_HOST_DEVICES = (1, 3)  # DLPack's CPU and pinned (CUDA host) memory


def tensor_value(value: Any) -> np.ndarray | PackedF4:
    """`value` as a host array of a ZARK dtype, or as PackedF4 bytes."""
    if isinstance(value, (np.ndarray, PackedF4)):
        return value
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(value, torch.Tensor):
        return _from_torch(torch, value)
    if isinstance(value, DeviceTensor):
        return PackedF4(value.numpy(), value.shape) if value.dtype == "F4" else value.numpy()
    if hasattr(value, "__dlpack__") and not hasattr(value, "__array__"):
        return _from_dlpack(value)
    return np.asarray(value)


def _from_torch(torch: Any, tensor: Any) -> np.ndarray | PackedF4:
    """The tensor's bytes as an array, a view of them for a contiguous CPU tensor."""
    dtype = TORCH_DTYPES.get(str(tensor.dtype).removeprefix("torch."))
    if dtype is None:
        raise TypeError(f"torch tensors of dtype {tensor.dtype} cannot be stored in a ZARK file")
    if tensor.layout != torch.strided:
        raise TypeError(f"a {tensor.layout} tensor cannot be stored; make it dense first "
                        "(.to_dense())")
    tensor = tensor.detach()
    if tensor.device.type != "cpu":
        tensor = tensor.to("cpu")
    tensor = tensor.contiguous()
    raw = tensor.reshape(-1).view(torch.uint8).numpy()
    shape = tuple(tensor.shape)
    if dtype == "F4":
        return PackedF4(raw, (*shape[:-1], 2 * shape[-1]) if shape else (2,))
    return raw.view(numpy_dtype(dtype)).reshape(shape)


def _from_dlpack(value: Any) -> np.ndarray:
    """A host array of a DLPack producer's tensor: NumPy's own view where NumPy
    takes the dtype, else a copy read from the capsule (bfloat16, 8-bit floats)."""
    try:
        return np.from_dlpack(value, device="cpu")
    except (BufferError, TypeError, ValueError, RuntimeError) as e:
        refused = e
    array = _copy_from_capsule(value)
    if array is None:
        raise refused
    return array


# ---- DLPack records, as a consumer reads them ---------------------------------------

class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", _DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", _DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class _DLManagedTensor(ctypes.Structure):
    # manager_ctx and deleter follow; a consumer that only reads needs neither.
    _fields_ = [("dl_tensor", _DLTensor)]


class _DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32),
                ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p),
                ("flags", ctypes.c_uint64), ("dl_tensor", _DLTensor)]


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_valid = ctypes.pythonapi.PyCapsule_IsValid
_capsule_valid.restype = ctypes.c_int
_capsule_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
# F4 travels as its packed bytes, under U8's type code.
_BY_DLPACK_TYPE = {(code, bits): name for name, (code, bits, _) in _DLPACK_TYPES.items()
                   if name != "F4"}


def _copy_from_capsule(value: Any) -> np.ndarray | None:
    """A copy of the host tensor a DLPack capsule of `value` describes; None
    when it is not one of ours to read.

    The capsule is left unconsumed, so its destructor releases the producer's
    tensor once the copy is taken."""
    try:
        capsule = value.__dlpack__(max_version=(1, 1), dl_device=(1, 0))
    except TypeError:
        capsule = value.__dlpack__()
    if _capsule_valid(capsule, b"dltensor_versioned"):
        t = _DLManagedTensorVersioned.from_address(
            _capsule_pointer(capsule, b"dltensor_versioned")).dl_tensor
    elif _capsule_valid(capsule, b"dltensor"):
        t = _DLManagedTensor.from_address(_capsule_pointer(capsule, b"dltensor")).dl_tensor
    else:
        return None
    name = _BY_DLPACK_TYPE.get((t.dtype.code, t.dtype.bits))
    if name is None or t.dtype.lanes != 1 or t.device.device_type not in _HOST_DEVICES:
        return None
    dtype = numpy_dtype(name)
    shape = tuple(t.shape[i] for i in range(t.ndim))
    if math.prod(shape) == 0:
        return np.empty(shape, dtype)
    if t.strides:
        strides = tuple(t.strides[i] * dtype.itemsize for i in range(t.ndim))
    else:
        strides = tuple(math.prod(shape[i + 1:]) * dtype.itemsize for i in range(t.ndim))
    low = sum(min(0, (n - 1) * s) for n, s in zip(shape, strides))
    high = sum(max(0, (n - 1) * s) for n, s in zip(shape, strides)) + dtype.itemsize
    memory = (ctypes.c_uint8 * (high - low)).from_address(t.data + t.byte_offset + low)
    view = np.ndarray(shape, dtype, buffer=memory, offset=-low, strides=strides)
    return np.array(view, copy=True, order="C")
