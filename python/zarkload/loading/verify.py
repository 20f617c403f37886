"""Checking a model: its containers, each opened on its own, and each
tensor's checksums and decode.

A sharded model is checked container by container, so that one container
missing or too damaged to open hides nothing about the others. The
checksums are taken over the stored bytes as the container's byte source
holds them: by the native readers straight from a local file, or over
blocks fetched from any other source.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import struct
import zlib
from collections.abc import Iterator
from dataclasses import dataclass, field

import numpy as np

from .. import _native
from .._errors import ZarkError, wrap
from ..format.constants import CHECKSUM_KINDS, CHUNKED
from ..sources import ByteSource
from .container import ZarkFile
from .open import open_container
from .sharded import not_held, not_listed, resolve, shard_index

_CRC32, _SHA256 = CHECKSUM_KINDS["crc32"], CHECKSUM_KINDS["sha256"]
# Stored bytes fetched at once when a checksum is taken over a source
# that is not a local file.
_DIGEST_BLOCK = 64 << 20


@dataclass
class Container:
    """One container of a model under check: `file` when it opened, else
    None and `failure` says why. `failure` is also set for a container that
    opened but disagrees with its index; `listed` are the tensors the index
    puts in it (none for a model of one container)."""

    name: str
    file: ZarkFile | None
    failure: BaseException | None = None
    listed: list[str] = field(default_factory=list)


@dataclass
class Model:
    """The containers of a model under check: `path` is the container, or the
    shard index of a sharded model."""

    path: str
    sharded: bool
    containers: list[Container]

    @property
    def opened(self) -> list[ZarkFile]:
        return [c.file for c in self.containers if c.file is not None]


@contextlib.contextmanager
def model_containers(path: str) -> Iterator[Model]:
    """The containers of the model at `path`, each opened on its own and
    closed when the block ends.

    A container, or a shard index, that cannot be opened or read raises. A
    container the index lists that cannot be opened becomes a Container
    with its failure, and the others are opened all the same.
    """
    target, sharded = resolve(path)
    if not sharded:
        with open_container(target) as f:
            yield Model(f.path, False, [Container(os.path.basename(f.path), f)])
        return
    with shard_index(target) as index, contextlib.ExitStack() as closing:
        containers = []
        by_container: dict[str, list[str]] = {name: [] for name in index.names}
        for tensor, name in index.weight_map.items():
            by_container[name].append(tensor)
        for name in index.names:
            listed = by_container[name]
            try:
                f = closing.enter_context(index.open(name))
            except Exception as e:  # noqa: BLE001 - reported as this container's failure
                containers.append(Container(name, None, e, listed))
                continue
            held = f.keys()
            disagreement = (index.foreign(name, f)
                            or not_listed(index.path, name, held, index.weight_map))
            holds = set(held)
            missing = [t for t in listed if t not in holds]
            if disagreement is None and missing:
                disagreement = not_held(index.path, missing[0], name)
            containers.append(Container(name, f, disagreement, listed))
        yield Model(index.path, True, containers)


def directory_covered(f: ZarkFile) -> bool:
    """Whether the file's directories (every tensor's dtype, shape, offsets,
    flags and shuffle fields, and the chunk, segment and MoE records) carry
    a checksum, which opening the file has already verified. Containers
    written before the checksum existed have none."""
    return f.directory_crc32 is not None


def header_covered(f: ZarkFile) -> bool:
    """Whether everything from the file's first byte to the end of its
    directories (the metadata, and with it the alignment that places every
    payload, included) carries a checksum, which opening the file has already
    verified. Containers written before the header checksum existed have
    none."""
    return f.header_crc32 is not None


def check_tensor(f: ZarkFile, name: str) -> bool:
    """Verifies tensor `name` of `f`; returns whether a checksum covers it.

    Every checksum the tensor carries is checked against its stored bytes,
    whatever the tensor's logical size says, and the tensor is decoded unless
    its stored bytes are its logical bytes and a checksum already covered them.
    Raises ZarkError on the first fault.
    """
    info = f.info(name)
    ranges = _checksummed_ranges(f, info)
    for label, start, length, kind, field in ranges:
        _check_digest(f, info.name, label, start, length, kind, field)
    covered = bool(ranges) and (info.storage_format != CHUNKED
                                or len(ranges) == len(info.chunks))
    if not (covered and info.storage_format != CHUNKED and info.flags == 0
            and info.stored_nbytes == info.logical_nbytes):
        f.load([name], threads=1)
    return covered


def _checksummed_ranges(f: ZarkFile, info) -> list[tuple[str, int, int, int, bytes]]:
    """(label, file offset, length, kind, checksum field) of every checksummed
    stored range of the tensor."""
    if info.storage_format != CHUNKED:
        if info.checksum_type == 0:
            return []
        return [("", f.header_length + info.payload_offset, info.stored_nbytes,
                 info.checksum_type, info.checksum)]
    return [(f"chunk {c['chunk_id']} ", f.header_length + c["payload_offset"], c["stored_size"],
             c["checksum_type"], c["checksum"])
            for c in info.chunks if c["checksum_type"] != 0]


def _check_digest(f: ZarkFile, name: str, label: str, start: int, length: int, kind: int,
                  field: bytes) -> None:
    end = start + length
    if kind not in (_CRC32, _SHA256):
        raise ZarkError(f"{f.path}: tensor {name}: {label}unknown checksum kind {kind}")
    expected = field[:4] if kind == _CRC32 else field
    with f.lease() as source:
        try:
            actual = _digest(source, f.path, kind, start, end)
        except RuntimeError as e:
            raise wrap(e, f.path, name) from e
    if actual != expected:
        kind_name = "CRC-32" if kind == _CRC32 else "SHA-256"
        raise ZarkError(f"{f.path}: tensor {name}: {label}{kind_name} checksum mismatch "
                        f"over the stored bytes")


def _digest(source: ByteSource, path: str, kind: int, start: int, end: int) -> bytes:
    """The checksum field `kind` makes of the bytes start..end of `source`."""
    if source.fd is not None:
        if kind == _CRC32:
            return struct.pack("<I", _native.payload_crc32_fd(source.fd, path, start, end))
        return _native.payload_sha256_fd(source.fd, path, start, end)
    crc, sha = 0, hashlib.sha256()
    block = np.empty(min(end - start, _DIGEST_BLOCK), dtype=np.uint8)
    for offset in range(start, end, _DIGEST_BLOCK):
        view = memoryview(block)[:min(_DIGEST_BLOCK, end - offset)]
        source.read_into(offset, view)
        if kind == _CRC32:
            crc = zlib.crc32(view, crc)
        else:
            sha.update(view)
    return struct.pack("<I", crc) if kind == _CRC32 else sha.digest()
