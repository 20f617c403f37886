"""The DLPack records, declared a second time with ctypes, to read capsules back
the way a consumer library does. Imported by the subprocess scripts too."""

from __future__ import annotations

import ctypes

PyCapsule_GetPointer = ctypes.pythonapi.PyCapsule_GetPointer
PyCapsule_GetPointer.restype = ctypes.c_void_p
PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
PyCapsule_GetName = ctypes.pythonapi.PyCapsule_GetName
PyCapsule_GetName.restype = ctypes.c_char_p
PyCapsule_GetName.argtypes = [ctypes.py_object]
PyCapsule_SetName = ctypes.pythonapi.PyCapsule_SetName
PyCapsule_SetName.restype = ctypes.c_int
PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    pass


DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p),
                            ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor)))]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    pass


DLManagedTensorVersioned._fields_ = [
    ("version", DLPackVersion), ("manager_ctx", ctypes.c_void_p),
    ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensorVersioned))),
    ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]

assert ctypes.sizeof(DLTensor) == 48
assert ctypes.sizeof(DLManagedTensor) == 64 and ctypes.sizeof(DLManagedTensorVersioned) == 80


def managed(capsule):
    """The managed record inside a capsule not yet taken, by the capsule's name."""
    name = PyCapsule_GetName(capsule)
    kind = DLManagedTensorVersioned if name == b"dltensor_versioned" else DLManagedTensor
    return ctypes.cast(PyCapsule_GetPointer(capsule, name), ctypes.POINTER(kind)).contents


def read_capsule(capsule) -> dict:
    """Every field of a capsule, as plain values."""
    name = PyCapsule_GetName(capsule).decode()
    m = managed(capsule)
    t = m.dl_tensor
    fields = {
        "name": name, "data": t.data or 0,
        "device": [t.device.device_type, t.device.device_id], "ndim": t.ndim,
        "dtype": [t.dtype.code, t.dtype.bits, t.dtype.lanes],
        "shape": [t.shape[i] for i in range(t.ndim)],
        "strides": [t.strides[i] for i in range(t.ndim)] if t.strides else None,
        "byte_offset": t.byte_offset,
    }
    if name == "dltensor_versioned":
        fields["version"] = [m.version.major, m.version.minor]
        fields["flags"] = m.flags
    return fields


# A capsule keeps the pointer to its name, so the names it is given must live on.
USED_NAMES = {b"dltensor": b"used_dltensor", b"dltensor_versioned": b"used_dltensor_versioned"}


def take_capsule(capsule):
    """Takes the tensor as a consumer does: renames the capsule "used_..." and
    returns a function that calls the deleter (from any thread, without the
    interpreter lock, as ctypes calls foreign functions)."""
    name = PyCapsule_GetName(capsule)
    m = managed(capsule)
    assert PyCapsule_SetName(capsule, USED_NAMES[name]) == 0
    pointer = ctypes.pointer(m)
    return lambda: m.deleter(pointer)
