"""A container written to a binary file object: through a scratch file in the
temporary directory, copied out a block at a time and removed at once."""

from __future__ import annotations

import io
import os
import tempfile
from collections.abc import Mapping
from typing import Any

from .. import _native
from .._errors import wrap
from ..sources.memory import BLOCK
from .plan import SaveSummary, plan


def save_to(tensors: Mapping[str, Any], target: Any, **options: Any) -> SaveSummary:
    """Writes `tensors` as a container to the binary file object `target`
    (from its current position); returns the SaveSummary."""
    label = getattr(target, "name", None)
    label = label if isinstance(label, str) else f"<{type(target).__name__}>"
    if isinstance(target, io.TextIOBase):
        raise TypeError(f"{label}: the file object must be opened in binary mode")
    container = plan(tensors, **options)
    fd, path = tempfile.mkstemp(prefix=".zarkload-", suffix=".zark")
    try:
        os.close(fd)
        written = container.write(path, sync=False)
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            # Parsed back before a byte reaches the caller's file, as a save
            # to a path is.
            try:
                _, index = _native.parse_container_fd(fd, path, os.fstat(fd).st_size)
            except (RuntimeError, ValueError) as e:
                raise wrap(e, label) from e
            if index.names() != [r["name"] for r in container.records]:
                raise OSError(f"{label}: the container written does not hold what was saved")
            offset = 0
            while block := os.pread(fd, BLOCK, offset):
                view = memoryview(block)
                while len(view):
                    n = target.write(view)
                    view = view[len(view) if n is None else n:]
                offset += len(block)
        finally:
            os.close(fd)
    finally:
        os.unlink(path)
    return container.summary(label, written)
