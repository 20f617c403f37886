"""The exceptions the package raises for bad files and failed loads.

`ZarkError` is the base of them all. Failures the native core classifies
arrive as one subclass per kind, so callers can branch on what went wrong
instead of on the words of the message.

The native modules raise these classes by this module's name, so it stays
at the package's top beside them, below every subpackage.
"""

from __future__ import annotations

import os


class ZarkError(RuntimeError):
    """A ZARK or ZARKKV file could not be written, parsed or decoded.

    The message names the file and, where one is involved, the tensor.
    `kind` names the class of failure ("corrupt", "io", ...), or is None when
    the failure has no kind; `errno` is the operating system's error number
    behind an I/O failure, or None.
    """

    kind: str | None = None

    def __init__(self, *args: object, errno: int | None = None) -> None:
        super().__init__(*args)
        self.errno = errno


class CorruptFileError(ZarkError):
    """A file's bytes contradict its format: truncated, damaged or inconsistent."""

    kind = "corrupt"


class ZarkIOError(ZarkError):
    """The operating system (or a device, the GPU runtime, ZSTD or OpenSSL)
    refused a read, write, open, flush, copy or allocation; see `errno`."""

    kind = "io"


class InvalidArgumentError(ZarkError):
    """The call asked for something the format or the call cannot do."""

    kind = "invalid_argument"


class UnsupportedError(ZarkError):
    """Well-formed, but uses a codec, type or feature this build does not handle."""

    kind = "unsupported"


class NotFoundError(ZarkError):
    """A named file or item does not exist."""

    kind = "not_found"


# The class each native error kind is raised as.
BY_KIND: dict[str, type[ZarkError]] = {
    cls.kind: cls for cls in (CorruptFileError, ZarkIOError, InvalidArgumentError,
                              UnsupportedError, NotFoundError)
}


def wrap(error: BaseException, path: str | bytes | os.PathLike,
         tensor: str | None = None) -> ZarkError:
    """A ZarkError for `error` whose message names `path` and `tensor` once.

    An error that already has a kind keeps its class and its errno.
    """
    path = os.fsdecode(path)
    text = str(error)
    if tensor is not None and tensor not in text:
        text = f"tensor {tensor}: {text}"
    if path not in text:
        text = f"{path}: {text}"
    if isinstance(error, ZarkError):
        return type(error)(text, errno=error.errno)
    return ZarkError(text)
