"""The exception the package raises for bad files and failed loads."""

from __future__ import annotations

import os


class ZarkError(RuntimeError):
    """A ZARK or ZARKKV file could not be written, parsed or decoded.

    The message names the file and, where one is involved, the tensor.
    """


def wrap(error: BaseException, path: str | bytes | os.PathLike,
         tensor: str | None = None) -> ZarkError:
    """A ZarkError for `error` whose message names `path` and `tensor` once."""
    path = os.fsdecode(path)
    text = str(error)
    if tensor is not None and tensor not in text:
        text = f"tensor {tensor}: {text}"
    if path not in text:
        text = f"{path}: {text}"
    return ZarkError(text)
