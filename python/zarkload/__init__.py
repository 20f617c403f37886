"""zarkload: move model tensors between files and accelerator memory.

    import numpy as np, zarkload
    zarkload.save({"w": np.ones((2, 3), np.float32)}, "model.zark", compression="zstd")
    arrays = zarkload.load("model.zark")
    on_gpu = zarkload.load("model.zark", device="cuda:0")   # DeviceTensor objects
    with zarkload.open("model.zark") as f:
        print(f.info("w"), f.metadata)

The byte work is done by the native module :mod:`zarkload.cpp`.
"""

from . import kv
from ._container import TensorInfo, ZarkFile, append_overlay, save
from ._convert import convert, export
from ._device import DeviceTensor
from ._dtypes import DTYPE_NAMES, PackedF4
from ._errors import (CorruptFileError, InvalidArgumentError, NotFoundError, UnsupportedError,
                      ZarkError, ZarkIOError)
from ._layout import EXPERT_ROLES
from ._memory import dumps, loads
from ._save import SaveSummary, StoredTensor
from ._sharded import ShardedFile, load, open
from ._signing import SignatureResult, verify_signature

__version__ = "0.1.0"

__all__ = [
    "CorruptFileError", "DTYPE_NAMES", "DeviceTensor", "EXPERT_ROLES", "InvalidArgumentError",
    "NotFoundError", "PackedF4", "SaveSummary", "ShardedFile", "SignatureResult", "StoredTensor",
    "TensorInfo", "UnsupportedError", "ZarkError", "ZarkFile", "ZarkIOError", "append_overlay",
    "convert", "dumps", "export", "kv", "load", "loads", "open", "save", "verify_signature",
]
