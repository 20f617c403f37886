"""zarkload.save and zarkload.dumps: a container written to a path, an s3://
object or a binary file object."""

from __future__ import annotations

import io
import os
from collections.abc import Mapping, Sequence
from typing import IO, Any, Literal

from ..common.files import fspath, is_s3_url
from ..format.constants import DEFAULT_ALIGNMENT
from ..sources.memory import is_writer
from .memory import save_to
from .plan import (DEFAULT_LEVEL, ArrayLike, Checksum, ChunkSize, Compression, SaveSummary, Shuffle,
                   plan)
from .replace import replacing
from .s3 import save as upload


def save(tensors: Mapping[str, ArrayLike], path: str | os.PathLike | IO[bytes], *,
         metadata: Mapping[str, Any] | None = None, compression: Compression = None,
         level: int = DEFAULT_LEVEL, min_ratio: float = 0.9, checksum: Checksum = None,
         alignment: int = DEFAULT_ALIGNMENT, shuffle: Shuffle = "auto",
         chunk_size: ChunkSize = "auto",
         segments: Sequence[Mapping[str, Any]] | Literal["layers"] | None = None,
         moe: Sequence[Mapping[str, Any]] | Literal["auto"] | None = "auto",
         threads: int | None = None,
         frame_checksum: bool = True,
         storage_options: Mapping[str, Any] | None = None) -> SaveSummary:
    """Writes `tensors` (name → array) to a ZARK container at `path`, or to
    `path` itself when it is a binary file object (from its current position).

    A tensor may be a NumPy array, PackedF4, a torch tensor of any dtype ZARK
    has (bfloat16 and the 8-bit floats too; Parameters, views and
    non-contiguous tensors; a tensor on a GPU is copied to the host), a
    DeviceTensor, or any object with __array__ or __dlpack__. Contiguous host
    tensors are written from their own memory, without a copy.

    compression: None or "zstd", at ZSTD `level`. Compression is decided per
    stored payload and kept only when the compressed size is at most
    `min_ratio` of the raw size.
    shuffle: byte-shuffle each payload by its element size before compressing.
    "auto" shuffles floating-point tensors; True every tensor of 2-, 4- or
    8-byte elements; False none. Without compression nothing is shuffled.
    chunk_size: store tensors larger than this many bytes as independently
    decodable chunks of about this size (cut on element boundaries), each
    compressed, checksummed and decoded on its own; None stores every tensor
    whole. "auto" chunks at DEFAULT_CHUNK_SIZE when compressing and not
    otherwise, so raw tensors stay readable straight into place.
    checksum: None, "crc32" or "sha256" over each payload's stored bytes.
    frame_checksum: each ZSTD frame carries the checksum of its content, so a
    corrupt compressed payload is refused on load even without `checksum`.
    segments: groups of tensors, each a mapping with "tensors" (names) and
    optionally "segment_id" (default: its position) and the application
    fields of a segment record ("kind", "priority", "flags", "layer_start",
    "layer_end", "expert_start", "expert_end", "prefetch_group",
    "device_hint", "cache_policy"). The tensors of a segment are stored next
    to each other; ZarkFile.load_segment loads them. "layers" makes one
    segment per layer found in the tensor names ("layers.N.", "h.N.",
    "blocks.N."), its segment_id the layer index.
    moe: expert tensors, each a mapping with "tensor" (name), "layer",
    "expert" and optionally "role", "segment" (a segment_id),
    "prefetch_group", "cache_policy"; ZarkFile.load_experts loads them.
    "auto" (the default) lists every tensor named below a layer and an
    expert index ("layers.3.mlp.experts.5.up_proj.weight"); None writes no
    table.
    threads: encoding threads (default: the machine's cores, at most 8).

    Metadata values may be str, bool, int (negative too), float, and lists of
    str, of int or of float. The container is written beside `path` and
    renamed over it only once it is complete, flushed to disk and parses; a
    replaced file keeps its mode (and owner, when permitted), and a symlink at
    `path` keeps pointing at the file. Returns a SaveSummary saying, per
    tensor, what was stored. An s3:// URL is uploaded (see `storage_options`),
    appearing only once complete.
    """
    options: dict[str, Any] = dict(metadata=metadata, compression=compression, level=level,
                   min_ratio=min_ratio, checksum=checksum, alignment=alignment, shuffle=shuffle,
                   chunk_size=chunk_size, segments=segments, moe=moe, threads=threads,
                   frame_checksum=frame_checksum)
    if is_writer(path):
        if storage_options is not None:
            raise ValueError("storage_options applies only to s3:// URLs")
        return save_to(tensors, path, **options)
    if is_s3_url(path):
        return upload(tensors, path, storage_options=storage_options, **options)
    path = fspath(path)
    container = plan(tensors, **options)
    with replacing(path, container.check()) as partial:
        try:
            written = container.write(partial.path, sync=True)
        except RuntimeError as e:
            raise partial.failed(e) from e
    return container.summary(path, written)


def dumps(tensors: Mapping[str, Any], **options: Any) -> bytes:
    """The container `zarkload.save(tensors, path, **options)` would write, as bytes."""
    buffer = io.BytesIO()
    save(tensors, buffer, **options)
    return buffer.getvalue()
