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
from ._errors import (CorruptFileError, InvalidArgumentError, NotFoundError, UnsupportedError,
                      ZarkError, ZarkIOError)
from ._native import __version__
from .converting import convert, export
from .format.dtypes import DTYPE_NAMES, PackedF4
from .format.layout import EXPERT_ROLES
from .format.records import TensorInfo
from .loading.container import ZarkFile
from .loading.device import DeviceTensor
from .loading.open import load, loads, open
from .loading.sharded import ShardedFile
from .loading.signing import SignatureResult, verify_signature
from .saving.overlay import append_overlay
from .saving.plan import SaveSummary, StoredTensor
from .saving.save import dumps, save

__all__ = [
    "CorruptFileError", "DTYPE_NAMES", "DeviceTensor", "EXPERT_ROLES", "InvalidArgumentError",
    "NotFoundError", "PackedF4", "SaveSummary", "ShardedFile", "SignatureResult", "StoredTensor",
    "TensorInfo", "UnsupportedError", "ZarkError", "ZarkFile", "ZarkIOError", "__version__",
    "append_overlay", "convert", "dumps", "export", "kv", "load", "loads", "open", "save",
    "verify_signature",
]
