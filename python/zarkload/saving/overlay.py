"""Metadata changed in place: a footer overlay appended to a container."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from .. import _native
from .._errors import ZarkError, wrap
from ..common.files import fspath, is_s3_url
from ..format.metadata import same_value, writable
from ..loading.container import ZarkFile


def append_overlay(path: str | os.PathLike, metadata: Mapping[str, Any]) -> int:
    """Overrides metadata of the container at `path` by appending a footer overlay.

    The new overlay carries the earlier overlay's overrides too, since only the
    last one is read. Layout keys ("general.alignment", the directory counts and
    formats, "zark.moe.n_experts") cannot be overridden, and an overlay the
    container would not parse with is refused before anything is written.
    Returns the new overlay's generation.
    """
    if is_s3_url(path):
        raise ZarkError(f"{path}: cannot append an overlay to an s3:// object: objects are "
                        "written whole; download it, append_overlay() the file, then upload it")
    path = fspath(path)
    overrides = writable(metadata)  # refuses layout keys before the file is touched
    with ZarkFile(path) as f:
        merged, overlay = f.metadata, f.footer_overlay
        base = f.base_metadata() if overlay["present"] else merged
    carried = {k: v for k, v in merged.items()
               if k not in overrides and not (k in base and same_value(base[k], v))}
    try:
        # An override an earlier overlay already holds is carried as it is;
        # whether the result still parses is checked before anything is written.
        carried = writable(carried, reserved=frozenset())
    except ValueError as e:
        raise ZarkError(f"{path}: an earlier override cannot be carried into the new overlay: "
                        f"{e}") from None
    carried.update(overrides)
    generation = overlay["generation"] + 1
    try:
        _native.append_footer_overlay_file(path, carried, generation)
    except RuntimeError as e:
        raise wrap(e, path) from e
    return generation
