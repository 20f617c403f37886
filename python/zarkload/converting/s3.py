"""s3:// sources for conversion and export.

``convert("s3://b/model.safetensors", "model.zark")`` downloads the object
(concurrent ranged GETs, all of the ETag seen first) to a temporary file in
the destination's directory, converts that file, and removes it whatever
happens. ``export("s3://b/model.zark", "model.safetensors")`` streams: the
safetensors file is sized up front and mapped, and every tensor is fetched
(raw) or decoded (everything else, checksums verified) straight into its
place in it, a batch of tensors at a time.
"""

from __future__ import annotations

import contextlib
import functools
import mmap
import os
import tempfile
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from .._errors import ZarkError
from ..common.files import fspath, is_s3_url
from ..common.progress import Meter
from ..format.safetensors import encode_header, read_header
from ..loading.fetched import fetch_into
from ..loading.s3 import S3ZarkFile
from ..saving.replace import replacing
from ..sources.s3 import download, split_url
from .safetensors import check_file_destination, export_metadata, export_plan, pwrite_all

# Export fetches tensors in batches of about this many bytes, so progress
# moves and a batch's encoded tensors are fetched concurrently.
_EXPORT_BATCH = 256 << 20
_CONVERTIBLE = (".safetensors", ".npz")


def convert_source(convert: Callable[..., list[str]]) -> Callable[..., list[str]]:
    """Lets `convert` take an s3:// object (and `storage_options=`) as its source."""

    @functools.wraps(convert)
    def wrapper(src: Any, dst: Any, *args: Any,
                storage_options: Mapping[str, Any] | None = None, **kwargs: Any) -> list[str]:
        if not is_s3_url(src):
            if storage_options is not None:
                raise ValueError("storage_options applies only to an s3:// source")
            return convert(src, dst, *args, **kwargs)
        return _convert_object(convert, src, fspath(dst), args, kwargs, storage_options)

    return wrapper


def _convert_object(convert: Callable[..., list[str]], url: str, dst: str, args: tuple,
                    kwargs: dict[str, Any], storage_options: Mapping[str, Any] | None
                    ) -> list[str]:
    _, key = split_url(url)
    suffix = next((s for s in _CONVERTIBLE if key.endswith(s)), None)
    if suffix is None:
        raise ValueError(f"{url}: an s3:// source must be a .safetensors or .npz object "
                         "(a sharded model's index names other objects: download them)")
    fd, local = tempfile.mkstemp(prefix=".zarkload-download-", suffix=suffix,
                                 dir=_existing_directory(dst))
    os.close(fd)
    try:
        download(url, local, storage_options=storage_options)
        try:
            return convert(local, dst, *args, **kwargs)
        except (ZarkError, ValueError) as e:
            # Name the object, not the temporary file it was downloaded to.
            kind = ZarkError if isinstance(e, ZarkError) else ValueError
            raise kind(str(e).replace(local, url)) from None
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(local)


def _existing_directory(dst: str) -> str:
    """The directory the download goes to: the destination's, or the nearest
    one of its ancestors that exists yet."""
    directory = os.path.abspath(dst if os.path.isdir(dst) else os.path.dirname(dst) or ".")
    while not os.path.isdir(directory):
        directory = os.path.dirname(directory)
    return directory


def export_source(export: Callable[..., str]) -> Callable[..., str]:
    """Lets `export` take an s3:// container (and `storage_options=`) as its source."""

    @functools.wraps(export)
    def wrapper(src: Any, dst: Any, *, storage_options: Mapping[str, Any] | None = None,
                **kwargs: Any) -> str:
        if not is_s3_url(src):
            if storage_options is not None:
                raise ValueError("storage_options applies only to an s3:// source")
            return export(src, dst, **kwargs)
        if kwargs.pop("shard_size", None) is not None:
            raise ValueError("export from an s3:// source writes one safetensors file: "
                             "shard_size is for local sources")
        return _export_object(src, fspath(dst), storage_options, **kwargs)

    return wrapper


def _export_object(url: str, dst: str, storage_options: Mapping[str, Any] | None, *,
                   progress: bool = False) -> str:
    check_file_destination(dst)
    with S3ZarkFile(url, storage_options) as f, f.lease(), Meter(progress) as meter:
        plan = export_plan(f, url)
        header, offsets = encode_header(plan, export_metadata(f.metadata, url))
        total = len(header) + sum(p[3] for p in plan)
        with replacing(dst, lambda partial: read_header(partial.path)) as partial:
            # Reserved up front: a full disk is an error here, not a fault
            # while the mapping is written.
            os.posix_fallocate(partial.fd, 0, total)
            pwrite_all(partial.fd, memoryview(header), 0)
            if total == len(header):
                return dst
            m = mmap.mmap(partial.fd, total)
            out = np.frombuffer(m, dtype=np.uint8)
            try:
                with meter.phase("exporting", total - len(header)) as advance:
                    for batch in _batches(plan, offsets):
                        infos = [f.info(entry[0]) for entry, _ in batch]
                        fetch_into(f, infos, {
                            name: out[len(header) + off:len(header) + off + n]
                            for (name, _, _, n), off in batch}, threads=4)
                        advance(sum(p[3] for p, _ in batch))
                m.flush()
            finally:
                del out
                with contextlib.suppress(BufferError):
                    # After a failure its traceback may still hold views of
                    # the mapping, which then goes when they do.
                    m.close()
    return dst


def _batches(plan: list[tuple], offsets: list[int]) -> list[list[tuple[tuple, int]]]:
    batches: list[list[tuple[tuple, int]]] = [[]]
    size = 0
    for entry, offset in zip(plan, offsets):
        if batches[-1] and size + entry[3] > _EXPORT_BATCH:
            batches.append([])
            size = 0
        batches[-1].append((entry, offset))
        size += entry[3]
    return batches
