"""Converting safetensors models (and .npz archives) to ZARK, and back.

Conversion streams: the native container writer (zarkload._native) reads each
tensor's bytes straight from the source files' byte ranges and writes the
container in one pass, with the byte shuffle, chunking, compression and
checksums of zarkload.save. Whole raw tensors are copied in bounded pieces
(in the kernel when no checksum is asked), chunks are read and encoded a few
at a time, so memory stays small whatever the model's size; only a tensor
compressed whole (chunk_size=None) is held in memory whole, with its frame.

safetensors' "__metadata__" strings are kept as container metadata under
METADATA_PREFIX and come back on export.

Every file is written as a partial file beside its destination and renamed
over it only once complete, flushed and parsed back (see saving.replace); on any
failure the destination is left as it was. The arrays of an .npz source are
written to a scratch file first, dropped when the conversion ends. What a
write into a model directory may replace or remove there, and in which order
its files go in, is converting.layouts' to say.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import json
import math
import os
import re
import secrets
import stat
import zipfile
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

from .. import _native
from ..common import arguments as _arguments
from .._errors import ZarkError, wrap
from ..common.files import (ModelDirectory, fspath, names_directory, open_regular, pread_full,
                            refuse_directory_name, refuse_same_file)
from ..common.progress import Meter
from ..format import layout as _layout
from ..format.constants import DEFAULT_ALIGNMENT
from ..format.dtypes import NPZ_DTYPES_KEY, little_endian_bytes, numpy_dtype, zark_dtype
from ..format.metadata import SHARD_SET_KEY, with_alignment, writable
from ..format.safetensors import SHARED_DTYPES, encode_header, nbytes_for, read_header, strict_json
from ..loading.container import ZarkFile
from ..loading.open import local_files
from ..loading.open import open as open_model
from ..loading.sharded import (INDEX_SUFFIX, MAX_INDEX_BYTES, ShardedFile, index_document,
                               plain_file_name, read_index)
from ..saving.directory import DirectoryWriter
from ..saving.plan import (DEFAULT_LEVEL, Checksum, ChunkSize, Compression, Shuffle, check_storage,
                           moe_records, payload_options, resolve_chunk_size, segment_order,
                           shuffle_size)
from ..saving.replace import Partial, Scratch, is_partial_name, parses, replacing
from ..sources.file import descriptor
from .layouts import STEM, ZARK, Format, ModelWrite

METADATA_PREFIX = "safetensors.metadata."
HF_INDEX_SUFFIX = ".safetensors.index.json"
# The weight files of a model directory, as Hugging Face's libraries name them.
HF_SINGLE_NAME = "model.safetensors"
HF_INDEX_NAME = "model" + HF_INDEX_SUFFIX
_COPY_BLOCK = 16 << 20


@dataclass(frozen=True)
class Piece:
    """One tensor to convert: its bytes are `nbytes` bytes at `offset` of `path`."""

    name: str
    dtype: str
    shape: tuple[int, ...]
    path: str
    offset: int
    nbytes: int


# ---- sizes -------------------------------------------------------------------------

_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([kmgt]?)(i?)(b?)\s*", re.I)


def parse_size(text: str | int) -> int:
    """A byte count from "500MB", "2GiB", "1.5G" or "4096". KB/MB/GB/TB are
    powers of 1000; KiB/MiB/GiB/TiB and the bare K/M/G/T are powers of 1024."""
    if isinstance(text, int) and not isinstance(text, bool):
        value = text
    else:
        m = _SIZE.fullmatch(str(text))
        if m is None:
            raise ValueError(f"not a size: {text!r} (examples: 500MB, 2GiB, 1G, 4096)")
        number, unit, binary, byte = m.groups()
        power = "kmgt".index(unit.lower()) + 1 if unit else 0
        base = 1000 if (byte and not binary and unit) else 1024
        value = int(float(number) * base ** power)
    if value < 1:
        raise ValueError(f"size must be at least one byte, not {text!r}")
    return value


# ---- sources -----------------------------------------------------------------------


def _safetensors_pieces(path: str, sources: _Sources) -> tuple[list[Piece], dict[str, str]]:
    """The tensors of the safetensors file `path`, whose descriptor `sources` holds."""
    header = read_header(path, sources.fd(path))
    pieces = [Piece(e.name, e.dtype, e.shape, path, e.start, e.nbytes) for e in header.entries]
    return pieces, header.metadata


def _hf_index(path: str, fd: int) -> tuple[list[str], dict[str, str]]:
    """The shard file names, in order, and the weight map of a sharded
    safetensors model's index, open at `fd`."""
    def bad(text: str) -> ZarkError:
        return ZarkError(f"{path}: not a valid safetensors index: {text}")
    raw = pread_full(fd, MAX_INDEX_BYTES + 1)
    if len(raw) > MAX_INDEX_BYTES:
        raise bad(f"larger than {MAX_INDEX_BYTES} bytes")
    try:
        doc = strict_json(raw)
    except (ValueError, RecursionError) as e:
        raise bad(str(e)) from None
    weight_map = doc.get("weight_map") if isinstance(doc, dict) else None
    if not isinstance(weight_map, dict) or not all(isinstance(v, str) for v in weight_map.values()):
        raise bad('"weight_map" must map tensor names to shard file names')
    shards: list[str] = []
    for shard in weight_map.values():
        if not plain_file_name(shard):
            raise bad(f"shard {shard!r} is not a file name in the index's directory")
        if shard not in shards:
            shards.append(shard)
    return shards, weight_map


def _merge_shards(files: list[str], weight_map: dict[str, str] | None, origin: str,
                  sources: _Sources) -> tuple[list[Piece], dict[str, str]]:
    pieces: list[Piece] = []
    metadata: dict[str, str] = {}
    seen: dict[str, str] = {}
    for file in files:
        shard_pieces, shard_meta = _safetensors_pieces(file, sources)
        for p in shard_pieces:
            if p.name in seen:
                raise ZarkError(f"{origin}: tensor {p.name!r} is in both {seen[p.name]} and {file}")
            seen[p.name] = file
            if weight_map is not None and weight_map.get(p.name) != os.path.basename(file):
                said = ("does not list it" if p.name not in weight_map
                        else f"puts it in {weight_map[p.name]}")
                raise ZarkError(f"{origin}: tensor {p.name!r} is stored in "
                                f"{os.path.basename(file)}, but the index {said}")
        for key, value in shard_meta.items():
            if metadata.setdefault(key, value) != value:
                raise ZarkError(f"{origin}: the shards disagree on metadata {key!r} "
                                f"({metadata[key]!r} and {value!r} in {file})")
        pieces.extend(shard_pieces)
    if weight_map is not None:
        missing = [n for n in weight_map if n not in seen]
        if missing:
            raise ZarkError(f"{origin}: tensor {missing[0]!r} is listed in the index, but "
                            f"{weight_map[missing[0]]} does not hold it")
    return pieces, metadata


def _directory_source(path: str, sources: _Sources) -> tuple[list[Piece], dict[str, str]]:
    """A model directory: its safetensors index, or else its .safetensors files."""
    with ModelDirectory(path) as directory:
        # An entry that only looks like a model file (a FIFO, a directory, a
        # link out) is an error, not one to skip: that would convert part of
        # the model.
        names = directory.names()
        indexes = [n for n in names if n.endswith(HF_INDEX_SUFFIX)]
        if len(indexes) > 1:
            raise ZarkError(f"{path}: {len(indexes)} safetensors indexes in the directory; "
                            "name the one to convert")
        if indexes:
            index = os.path.join(path, indexes[0])
            sources.add(index, directory.open(indexes[0]))
            return _index_source(index, sources.fd(index), directory, sources)
        files = [n for n in names if n.endswith(".safetensors")]
        if not files:
            raise ZarkError(f"{path}: no .safetensors file or safetensors index in the "
                            "directory")
        return _merge_shards(_open_all(directory, files, sources), None, path, sources)


def _index_source(path: str, fd: int, directory: ModelDirectory, sources: _Sources
                  ) -> tuple[list[Piece], dict[str, str]]:
    """The model of the safetensors index `path` (open at `fd`), whose shards
    are in `directory`."""
    shards, weight_map = _hf_index(path, fd)
    return _merge_shards(_open_all(directory, shards, sources), weight_map, path, sources)


def _named_index_source(path: str, sources: _Sources) -> tuple[list[Piece], dict[str, str]]:
    """The model of the safetensors index the caller named."""
    fd = sources.fd(path)
    with ModelDirectory(os.path.dirname(path)) as directory:
        return _index_source(path, fd, directory, sources)


def _open_all(directory: ModelDirectory, names: list[str], sources: _Sources) -> list[str]:
    """Opens each of `names` in `directory` into `sources`; returns their paths."""
    paths = []
    for name in names:
        paths.append(os.path.join(directory.path, name))
        sources.add(paths[-1], directory.open(name))
    return paths


def _npz_member_dtypes(z: zipfile.ZipFile, path: str) -> dict[str, Any]:
    member = NPZ_DTYPES_KEY + ".npy"
    if member not in z.namelist():
        return {}
    with z.open(member) as f:
        text = np.lib.format.read_array(f, allow_pickle=False)
    try:
        return dict(json.loads(str(text)))
    except (ValueError, TypeError) as e:
        raise ZarkError(f"{path}: bad {NPZ_DTYPES_KEY} entry: {e}") from None


def _npz_source(path: str, scratch: str) -> list[Piece]:
    """Writes the arrays of the .npz at `path` one at a time to `scratch` and
    describes them there. Nothing is unpickled."""
    pieces: list[Piece] = []
    try:
        z = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as e:
        raise ZarkError(f"{path}: not a valid .npz archive: {e}") from None
    with z, open(scratch, "wb") as out:
        special = _npz_member_dtypes(z, path)
        for member in z.namelist():
            name = member[:-4] if member.endswith(".npy") else member
            if name == NPZ_DTYPES_KEY:
                continue
            try:
                with z.open(member) as f:
                    array = np.lib.format.read_array(f, allow_pickle=False)
            except (ValueError, OSError, zipfile.BadZipFile) as e:
                raise ZarkError(f"{path}: array {name!r}: {e}") from None
            dtype, shape = _npz_dtype(path, name, array, special.get(name))
            data = little_endian_bytes(array)
            offset = out.tell()
            out.write(data.reshape(-1).view(np.uint8).data if data.nbytes else b"")
            pieces.append(Piece(name, dtype, shape, scratch, offset, data.nbytes))
            del array, data
    return pieces


def _npz_dtype(path: str, name: str, array: np.ndarray, special: Any) -> tuple[str, tuple]:
    if special is None:
        try:
            return zark_dtype(array.dtype), array.shape
        except TypeError:
            raise ZarkError(f"{path}: array {name!r} has dtype {array.dtype}, which a ZARK "
                            "container cannot hold") from None
    if isinstance(special, list) and len(special) == 2 and special[0] == "F4":
        shape = tuple(int(d) for d in special[1])
        if array.dtype != np.uint8 or array.size != (math.prod(shape) + 1) // 2:
            raise ZarkError(f"{path}: array {name!r} does not hold packed F4 of shape {shape}")
        return "F4", shape
    try:
        width = numpy_dtype(str(special)).itemsize
    except ValueError:
        raise ZarkError(f"{path}: array {name!r} names unknown dtype {special!r}") from None
    if array.dtype.itemsize != width:
        raise ZarkError(f"{path}: array {name!r} has {array.dtype.itemsize}-byte elements, "
                        f"but {special} needs {width}")
    return str(special), array.shape


def _check_pieces(origin: str, pieces: list[Piece]) -> None:
    for p in pieces:
        if p.dtype not in SHARED_DTYPES:
            raise ZarkError(f"{origin}: tensor {p.name!r} has dtype {p.dtype}, which a ZARK "
                            "container cannot hold")
        try:
            p.name.encode("utf-8")
        except UnicodeEncodeError:
            raise ZarkError(f"{origin}: tensor name {p.name!r} is not valid UTF-8") from None


# ---- partial files and the progress display ------------------------------------------


def _bytes_read_from_now() -> Callable[[], int] | None:
    """A function giving how many bytes this process has read since this call
    (native calls and every thread included), or None where the kernel does
    not say."""
    def read() -> int:
        with open("/proc/self/io", "rb") as f:
            for line in f:
                if line.startswith(b"rchar:"):
                    return int(line.split()[1])
        return 0
    try:
        start = read()
    except (OSError, ValueError):
        return None
    return lambda: read() - start


# ---- writing containers --------------------------------------------------------------


def _split(pieces: list[Any], limit: int | None,
           nbytes: Callable[[Any], int] = lambda p: p.nbytes) -> list[list[Any]]:
    """Groups of consecutive pieces whose logical bytes stay within `limit` (a
    larger tensor gets a container of its own). Stored bytes never exceed
    logical ones, so no container stores more than `limit` bytes."""
    if limit is None:
        return [pieces]
    groups: list[list[Any]] = [[]]
    size = 0
    for p in pieces:
        if groups[-1] and size + nbytes(p) > limit:
            groups.append([])
            size = 0
        groups[-1].append(p)
        size += nbytes(p)
    return groups


@dataclass(frozen=True)
class _Storage:
    """How every tensor of a conversion is stored (zarkload.save's options)."""

    compression: Compression
    level: int
    min_ratio: float
    checksum: Checksum
    shuffle: Shuffle
    chunk_size: int
    threads: int
    segments: Any = None
    moe: Any = "auto"
    alignment: int = DEFAULT_ALIGNMENT

    def options(self, dtype: str) -> dict[str, Any]:
        return {**payload_options(self.compression, self.level, self.min_ratio, self.checksum,
                                  self.chunk_size),
                "shuffle": shuffle_size(dtype, self.shuffle)}


class _Sources:
    """One read-only descriptor per source file, all closed on exit; `labels`
    names a file in errors (default: its path). Files are opened once, and
    every read of a file, its header included, goes through that descriptor."""

    def __init__(self, labels: Mapping[str, str] | None = None):
        self._fds: dict[str, int] = {}
        self._labels = dict(labels or {})

    def add(self, path: str, fd: int) -> None:
        """Takes over `fd`, open on the file named `path`."""
        old = self._fds.pop(path, None)
        self._fds[path] = fd
        if old is not None:
            os.close(old)

    def fd(self, path: str) -> int:
        """The descriptor of `path`, which is opened now if it is not yet."""
        fd = self._fds.get(path)
        if fd is None:
            fd = self._fds[path] = open_regular(path)
        return fd

    def label(self, path: str, label: str) -> None:
        self._labels[path] = label

    def identities(self) -> list[tuple[str, os.stat_result]]:
        """Every file opened so far, named as in errors, with its status."""
        return [(self._labels.get(p, p), os.fstat(fd)) for p, fd in self._fds.items()]

    def record(self, p: Piece, storage: _Storage) -> dict[str, Any]:
        return {"name": p.name, "logical_dtype": p.dtype, "shape": list(p.shape),
                "source": (self.fd(p.path), p.offset),
                "source_name": self._labels.get(p.path, p.path), **storage.options(p.dtype)}

    def __enter__(self) -> _Sources:
        return self

    def __exit__(self, *exc) -> None:
        for fd in self._fds.values():
            os.close(fd)
        self._fds.clear()


def _assemble(partial_path: str, label: str, records: list[dict[str, Any]], logical: int,
              metadata: dict[str, Any], segments: list[dict[str, int]],
              moe: list[dict[str, int]], storage: _Storage, meter: Meter) -> None:
    """Writes one complete container of `records` into `partial_path`."""
    if storage.compression:
        # Every byte the writer compresses is read into memory first.
        poll = _bytes_read_from_now()
    else:  # raw payloads land in the output as they are
        poll = lambda: os.path.getsize(partial_path)  # noqa: E731
    with meter.phase(f"writing {label}", logical, poll):
        _native.write_container(partial_path, records, metadata, storage.alignment, segments,
                                moe, storage.threads, True)


def _holds(pieces: list[Piece]) -> Any:
    """The check a new container passes before it replaces its destination."""
    names = [p.name for p in pieces]
    return parses("container", _native.parse_metadata_fd,
                  lambda found: [rec[0] for rec in found["tensor_records"]] == names)


def _container_metadata(source_meta: Mapping[str, str], extra: Mapping[str, Any] | None
                        ) -> dict[str, Any]:
    meta: dict[str, Any] = {METADATA_PREFIX + k: v for k, v in source_meta.items()}
    for key, value in (extra or {}).items():
        if not isinstance(key, str) or not key:
            raise ValueError(f"metadata keys must be non-empty strings, not {key!r}")
        if key.startswith("zark.") or key == "general.alignment":
            raise ValueError(f"metadata key {key!r} describes the container layout and cannot "
                             "be set")
        meta[key] = value
    return meta


def _model_write(writer: DirectoryWriter, dst: str, sharded: bool, whole_directory: bool
                 ) -> ModelWrite:
    """The write of a model into the directory of `writer`: "model.zark", or
    a shard index, "model.zark.index.json" in a directory destination, or
    the index `dst` (ending in .json) names, its containers named by its stem."""
    if not sharded:
        return ModelWrite(writer, ZARK, ZARK.single, STEM, whole_directory=whole_directory)
    if whole_directory:
        return ModelWrite(writer, ZARK, STEM + INDEX_SUFFIX, STEM, whole_directory=True)
    name = os.path.basename(dst)
    stem = name[:-len(INDEX_SUFFIX)] if name.endswith(INDEX_SUFFIX) else name[:-5]
    if not stem:
        raise ValueError(f"{dst}: the index name needs a stem to name the containers by")
    return ModelWrite(writer, ZARK, name, stem, whole_directory=False)


def wants_directory(dst: str) -> bool:
    """True when `dst` names a directory: one that exists, or a path ending in "/"."""
    return os.path.isdir(dst) or dst.endswith(("/", os.sep))


def _make_directory(dst: str, created: list[str]) -> None:
    """Makes the directory `dst` unless it exists (noting it in `created`)."""
    if os.path.isdir(dst):
        return
    bare = dst.rstrip("/" + os.sep) or dst
    if os.path.lexists(bare):
        raise NotADirectoryError(errno.ENOTDIR, "the output is a directory, but a file of "
                                 "that name is there", dst)
    _check_parent(bare)
    os.mkdir(dst)
    created.append(dst)


def _undo_directories(error: BaseException, created: list[str], label: str) -> BaseException:
    """After a failed conversion or export: removes the directories it made
    (only while still empty) and returns the error to raise, a ZarkError
    naming `label` for an error from the native writer."""
    for directory in created:
        with contextlib.suppress(OSError):
            os.rmdir(directory)
    if isinstance(error, RuntimeError) and not isinstance(error, ZarkError):
        return wrap(error, label)
    return error


def _check_parent(dst: str) -> None:
    parent = os.path.dirname(os.path.abspath(dst))
    if not os.path.isdir(parent):
        raise FileNotFoundError(errno.ENOENT, f"{parent} is not a directory", dst)


def check_file_destination(dst: str) -> None:
    """Raises unless `dst` can name the one file an export writes: not a
    directory (nor a path ending in a separator), in a directory that exists."""
    refuse_directory_name(dst)
    if os.path.isdir(dst):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), dst)
    _check_parent(dst)


def _output_directory(dst: str, sharded: bool, created: list[str]) -> str:
    """The directory the output goes to, made (and noted in `created`) when a
    sharded model is to be written into a new directory."""
    if not sharded or dst.endswith(".json"):
        _check_parent(dst)
        return os.path.dirname(os.path.abspath(dst))
    if not os.path.isdir(dst):
        _check_parent(dst)
        os.mkdir(dst)
        created.append(dst)
    return os.path.abspath(dst)


def _layout_of(group: list[Piece], storage: _Storage
               ) -> tuple[list[Piece], list[dict[str, int]], list[dict[str, int]]]:
    """One container's pieces in directory order, with its segment records and
    MoE table (each container of a sharded model has its own)."""
    names = [p.name for p in group]
    segments, moe = _layout.resolve(names, storage.segments, storage.moe)
    order, segment_records = segment_order([(n,) for n in names], segments)
    group = [group[i] for i in order]
    return group, segment_records, moe_records(moe, {p.name: i for i, p in enumerate(group)})


@contextlib.contextmanager
def _container(replace: Callable[[Callable[[Partial], None]], Any], label: str,
               group: list[Piece], metadata: dict[str, Any], storage: _Storage, meter: Meter,
               sources: _Sources) -> Iterator[None]:
    """Writes the container of `group` into the partial file that
    `replace(check)` hands out (a `replacing` context), which replaces its
    destination when the block ends without an error."""
    group, segments, moe = _layout_of(group, storage)
    records = [sources.record(p, storage) for p in group]
    with replace(_holds(group)) as partial:
        try:
            _assemble(partial.path, label, records, sum(p.nbytes for p in group), metadata,
                      segments, moe, storage, meter)
        except RuntimeError as e:
            raise partial.failed(e) from e
        yield


def _write_model(pieces: list[Piece], dst: str, metadata: dict[str, Any], *, storage: _Storage,
                 shard_size: int | None, meter: Meter, sources: _Sources,
                 model_write: ModelWrite | None) -> list[str]:
    """Writes the container(s) for `pieces`; returns the paths written.

    Without `model_write` the one container replaces the file `dst`. With
    it, the model goes into that write's directory as it says (see
    converting.layouts): the containers of a sharded model all complete
    before any is renamed into place, under free names, the index last, and
    then the files of the model replaced are retired."""
    if model_write is None:
        with _container(functools.partial(replacing, dst), os.path.basename(dst), pieces,
                        metadata, storage, meter, sources):
            pass
        return [dst]
    home = model_write.writer.path
    if shard_size is None:
        with _container(model_write.replacing_entry, model_write.entry, pieces, metadata,
                        storage, meter, sources):
            pass
        model_write.retire()
        return [dst]
    groups = _split(pieces, shard_size)
    names = model_write.shard_names(len(groups))
    # Every container and the index carry it, so that a container of
    # another conversion under a listed name is found out (see ShardedFile).
    shard_set = secrets.token_hex(16)
    metadata = {**metadata, SHARD_SET_KEY: shard_set}
    doc = index_document(names, {p.name: name for name, group in zip(names, groups)
                                 for p in group}, shard_set)
    text = (json.dumps(doc, indent=1, ensure_ascii=False) + "\n").encode("utf-8")
    with contextlib.ExitStack() as renames:
        # Entered first, so renamed last.
        index = renames.enter_context(model_write.replacing_entry(
            lambda partial: read_index(partial.path)))
        pwrite_all(index.fd, memoryview(text), 0)
        for name, group in zip(names, groups):
            renames.enter_context(_container(
                functools.partial(model_write.writer.replacing, name), name, group, metadata,
                storage, meter, sources))
    model_write.retire()
    return [os.path.join(home, n) for n in (model_write.entry, *names)]


def convert(src: str | os.PathLike, dst: str | os.PathLike, *, compression: Compression = None,
            level: int = DEFAULT_LEVEL, min_ratio: float = 0.9, checksum: Checksum = None,
            metadata: Mapping[str, Any] | None = None, shard_size: int | str | None = None,
            shuffle: Shuffle = "auto", chunk_size: ChunkSize = "auto",
            segments: Literal["layers"] | None = None, moe: Literal["auto"] | None = "auto",
            threads: int | None = None, alignment: int = DEFAULT_ALIGNMENT,
            progress: bool = False) -> list[str]:
    """Converts a model to a ZARK container at `dst`; returns the files written.

    `src` is a .safetensors file, a sharded model's .safetensors.index.json, a
    directory holding either (or several .safetensors files), or an .npz.
    `compression`, `level`, `min_ratio`, `checksum`, `shuffle` and
    `chunk_size` are those of :func:`zarkload.save`, with its defaults: with
    compression, floating-point tensors are byte-shuffled and large tensors
    stored as 1 MiB chunks. `segments="layers"` writes one segment per layer
    and `moe="auto"` (the default) the MoE expert table, both read off the
    tensor names as save() does. With `shard_size` ("2GiB", "500MB" or a byte
    count), the model is split into containers of at most that many bytes of
    tensors each plus a shard index: `dst` then names the index (ending in
    .json) or a directory to write "model.zark.index.json" and its containers
    into. A model directory converted into a directory (one that exists, or
    `dst` ending in "/") gets "model.zark" there (or the shards and their
    index), and every file of the source directory that is not a weight file
    or an index (config, generation config, tokenizer files) is copied beside
    it unchanged; the list returned names the weight files only. A model
    already in the destination directory is replaced only when this package
    wrote it there (else FileExistsError names the file in the way, before
    anything is written), and then whole (see converting.layouts); a second
    write into the directory meanwhile fails with BlockingIOError. A `dst`
    that is a file the conversion reads is refused (ValueError).
    Encoding runs on `threads` threads (default: up to 4, one per core);
    payloads start at multiples of `alignment` bytes, as with save().
    Memory stays bounded whatever the model's size, except that a tensor
    compressed whole (chunk_size=None) is held whole with its frame.
    `progress` shows progress on standard error: a bar on a terminal, a
    plain line every few seconds elsewhere.
    """
    src, dst = fspath(src), fspath(dst)
    check_storage(compression, checksum, shuffle)
    level, min_ratio = _arguments.level(level), _arguments.min_ratio(min_ratio)
    threads = _arguments.threads(threads, min(4, os.cpu_count() or 1))
    if segments not in (None, "layers"):
        raise ValueError(f"segments must be None or 'layers', not {segments!r}")
    if moe not in (None, "auto"):
        raise ValueError(f"moe must be None or 'auto', not {moe!r}")
    storage = _Storage(compression, level, min_ratio, checksum, shuffle,
                       resolve_chunk_size(chunk_size, compression), threads, segments, moe,
                       with_alignment({}, alignment, DEFAULT_ALIGNMENT).get(
                           "general.alignment", DEFAULT_ALIGNMENT))
    limit = None if shard_size is None else parse_size(shard_size)
    created: list[str] = []
    # A model directory converted into a directory: the container (or the
    # shards and their index) go there with the model's other files.
    into = os.path.isdir(src) and wants_directory(dst)
    if into and limit is None:
        _make_directory(dst, created)
        dst = os.path.join(dst, "model.zark")
    if limit is None and (os.path.isdir(dst) or dst.endswith(".json") or names_directory(dst)):
        raise ValueError(f"{dst}: a directory or an index needs shard_size; give a .zark "
                         "file path for one container")
    if limit is not None and dst.endswith(".zark"):
        raise ValueError(f"{dst}: with shard_size the destination is the shard index "
                         "(.json) or a directory")
    if not os.path.exists(src):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), src)
    home = _output_directory(dst, limit is not None, created)
    # A directory destination is the model's: everything in it of an earlier
    # model goes. An index the caller names replaces that index's model only.
    whole_directory = into if limit is None else not dst.endswith(".json")
    try:
        with contextlib.ExitStack() as stack:
            model_write = None
            if into or limit is not None:
                model_write = _model_write(stack.enter_context(DirectoryWriter(home)), dst,
                                           limit is not None, whole_directory)
            sources = stack.enter_context(_Sources())
            if os.path.isdir(src):
                pieces, source_meta = _directory_source(src, sources)
            elif src.endswith(".json"):
                pieces, source_meta = _named_index_source(src, sources)
            elif src.endswith(".npz"):
                scratch = stack.enter_context(Scratch(home, os.path.basename(dst) or "model"))
                pieces, source_meta = _npz_source(src, scratch.path), {}
                sources.label(scratch.path, f"scratch file of {src}")
            else:
                pieces, source_meta = _safetensors_pieces(src, sources)
            _check_pieces(src, pieces)
            if not whole_directory:  # names in a directory destination are the writer's
                refuse_same_file(sources.identities() + _file_identity(src), dst)
            meta = with_alignment(writable(_container_metadata(source_meta, metadata),
                                           reserved=frozenset()),
                                  storage.alignment, DEFAULT_ALIGNMENT)
            with Meter(progress) as meter:
                written = _write_model(pieces, dst, meta, storage=storage, shard_size=limit,
                                       meter=meter, sources=sources, model_write=model_write)
            if into:
                copy_companions(src, home)
            return written
    except BaseException as e:
        failure = _undo_directories(e, created, dst)
        if failure is e:
            raise
        raise failure from e


def _file_identity(path: str) -> list[tuple[str, os.stat_result]]:
    """`path` and its status when it is a file (a source read by name)."""
    st = os.stat(path)
    return [] if stat.S_ISDIR(st.st_mode) else [(path, st)]


# ---- export --------------------------------------------------------------------------


def _copy_range(src_fd: int, src_off: int, dst_fd: int, dst_off: int, count: int,
                src_path: str) -> None:
    """Copies `count` bytes between two files in the kernel where it can, with
    a bounded buffer where it cannot."""
    done = 0
    use_kernel = hasattr(os, "copy_file_range")
    while done < count:
        if use_kernel:
            try:
                n = os.copy_file_range(src_fd, dst_fd, count - done, src_off + done, dst_off + done)
            except OSError as e:
                if e.errno not in (errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
                    raise
                use_kernel = False
                continue
        else:
            block = os.pread(src_fd, min(_COPY_BLOCK, count - done), src_off + done)
            n = len(block)
            if n:
                pwrite_all(dst_fd, memoryview(block), dst_off + done)
        if n == 0:
            raise ZarkError(f"{src_path}: file ended while its tensor bytes were copied")
        done += n


def pwrite_all(fd: int, data: memoryview, offset: int) -> None:
    while len(data):
        n = os.pwrite(fd, data, offset)
        data, offset = data[n:], offset + n


def export_plan(f: Any, src: str) -> list[tuple[str, str, tuple[int, ...], int]]:
    plan = []
    for name in f.keys():
        info = f.info(name)
        if info.dtype not in SHARED_DTYPES:
            raise ZarkError(f"{src}: tensor {name!r} has dtype {info.dtype}, which safetensors "
                            "cannot hold")
        if nbytes_for(info.dtype, info.shape) is None:
            raise ZarkError(f"{src}: tensor {name!r} is F4 with an odd number of values "
                            f"(shape {list(info.shape)}); safetensors cannot hold it")
        plan.append((name, info.dtype, info.shape, info.logical_nbytes))
    return plan


def export_metadata(meta: Mapping[str, Any], src: str) -> dict[str, str]:
    result = {}
    for key, value in meta.items():
        if key.startswith(METADATA_PREFIX):
            if not isinstance(value, str):
                raise ZarkError(f"{src}: metadata {key!r} is {type(value).__name__}, but "
                                "safetensors metadata holds only strings")
            result[key[len(METADATA_PREFIX):]] = value
    return result


def export(src: str | os.PathLike, dst: str | os.PathLike, *,
           shard_size: int | str | None = None, progress: bool = False) -> str:
    """Writes the model at `src` (a container or a sharded model) to the
    safetensors file `dst`, one tensor at a time; returns `dst`.

    Metadata under METADATA_PREFIX becomes the file's "__metadata__". A tensor
    of a dtype safetensors cannot hold stops the export with an error naming it.

    A directory `dst` (one that exists, or ending in "/") receives a model
    directory as Hugging Face's libraries read it: "model.safetensors", or
    with `shard_size` shards of at most that many bytes of tensors and
    "model.safetensors.index.json"; "format" is "pt" unless the metadata says
    otherwise; and when `src` is a directory, its files that are not weights
    (config, tokenizer files) are copied beside them. A model already there
    is replaced only when this package wrote it there, as convert() replaces
    one. A `dst` that is a file of the model read is refused (ValueError).
    """
    src, dst = fspath(src), fspath(dst)
    limit = None if shard_size is None else parse_size(shard_size)
    if wants_directory(dst):
        return _export_directory(src, dst, limit, progress)
    if limit is not None:
        raise ValueError(f"{dst}: with shard_size the destination is a directory")
    check_file_destination(dst)
    try:
        with open_model(src) as f:
            refuse_same_file(local_files(f), dst)
            return write_safetensors(f, src, dst, progress=progress)
    except RuntimeError as e:
        if isinstance(e, ZarkError):
            raise
        raise wrap(e, src) from e


def write_safetensors(f: ZarkFile | ShardedFile, src: str, dst: str, *,
                      progress: bool = False) -> str:
    """Writes the open model `f` (named `src` in errors) to the safetensors
    file `dst`; returns `dst`. Every byte comes from the files `f` parsed."""
    with Meter(progress) as meter, replacing(dst, _parses_as_safetensors) as partial:
        _fill_safetensors(f, export_plan(f, src), export_metadata(f.metadata, src), partial,
                          meter)
    return dst


def _parses_as_safetensors(partial: Partial) -> None:
    """The finished file must pass the same header checks as any input."""
    read_header(partial.path)


def _fill_safetensors(f: ZarkFile | ShardedFile, plan: list[tuple], metadata: dict[str, str],
                      partial: Partial, meter: Meter) -> None:
    """Writes the tensors of `plan` into the partial file of a safetensors file."""
    header, offsets = encode_header(plan, metadata)
    pwrite_all(partial.fd, memoryview(header), 0)
    with meter.phase("exporting", sum(p[3] for p in plan)) as advance:
        for (name, _, _, nbytes), offset in zip(plan, offsets):
            _export_tensor(f, name, partial.fd, len(header) + offset)
            advance(nbytes)


def _export_directory(src: str, dst: str, limit: int | None, progress: bool) -> str:
    """export() into the model directory `dst` (see there and converting.layouts)."""
    created: list[str] = []
    try:
        _make_directory(dst, created)
        with DirectoryWriter(dst) as writer, open_model(src) as f, Meter(progress) as meter:
            model_write = ModelWrite(writer, SAFETENSORS,
                                     HF_SINGLE_NAME if limit is None else HF_INDEX_NAME, STEM,
                                     whole_directory=True)
            plan = export_plan(f, src)
            metadata = export_metadata(f.metadata, src)
            # transformers refuses a safetensors file whose metadata lacks it.
            metadata.setdefault("format", "pt")
            with contextlib.ExitStack() as renames:
                if limit is None:
                    partial = renames.enter_context(
                        model_write.replacing_entry(_parses_as_safetensors))
                    _fill_safetensors(f, plan, metadata, partial, meter)
                else:
                    _fill_sharded(f, plan, metadata, limit, model_write, renames, meter)
            model_write.retire()
            if os.path.isdir(src):
                copy_companions(src, dst)
        return dst
    except BaseException as e:
        failure = _undo_directories(e, created, src)
        if failure is e:
            raise
        raise failure from e


def _fill_sharded(f: ZarkFile | ShardedFile, plan: list[tuple], metadata: dict[str, str],
                  limit: int, model_write: ModelWrite, renames: contextlib.ExitStack,
                  meter: Meter) -> None:
    """Writes the shards of at most `limit` bytes of tensors and their index,
    as Hugging Face's libraries write them, into partial files entered into
    `renames`: the index first, so that it is renamed into place last."""
    groups = _split(plan, limit, lambda entry: entry[3])
    names = model_write.shard_names(len(groups))
    doc = {"metadata": {"total_size": sum(entry[3] for entry in plan)},
           "weight_map": {entry[0]: name for name, group in zip(names, groups)
                          for entry in group}}
    text = (json.dumps(doc, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    index = renames.enter_context(model_write.replacing_entry(
        lambda partial: _hf_index(partial.path, partial.fd)))
    pwrite_all(index.fd, memoryview(text), 0)
    for name, group in zip(names, groups):
        partial = renames.enter_context(model_write.writer.replacing(name, _parses_as_safetensors))
        _fill_safetensors(f, group, metadata, partial, meter)


# Hugging Face model directories, as export writes them.
SAFETENSORS = Format(HF_SINGLE_NAME, HF_INDEX_SUFFIX, ".safetensors",
                     lambda path, fd: _hf_index(path, fd)[0], any_index=False)


# ---- the other files of a model directory --------------------------------------------

# Weight files in any format a Hugging Face model directory may carry, and
# their indexes: never copied beside a conversion or an export.
_WEIGHT_FILE = re.compile(r".*\.(safetensors|zark)(\.index\.json)?"
                          r"|(pytorch_model|tf_model|flax_model)([-.].*)?\.(bin|h5|msgpack)"
                          r"(\.index\.json)?", re.S)


def _companion_names(model_dir: ModelDirectory) -> list[str]:
    """The names of the entries of a model directory that are not weights.
    Which of them are regular files inside the directory's tree is decided
    when each is opened (see copy_companions)."""
    return [name for name in model_dir.names()
            if not _WEIGHT_FILE.fullmatch(name) and not is_partial_name(name)]


def copy_companions(src: str, dst: str) -> list[str]:
    """Copies the companion files of the model directory `src` into `dst`,
    each replacing its destination whole; returns the paths written.

    The directory is untrusted: each file is opened through it, so a link out
    of its tree is refused (the copy would otherwise publish any file the
    process can read), and subdirectories, FIFOs and sockets are skipped
    without being read."""
    if os.path.samefile(src, dst):
        return []
    copied = []
    with ModelDirectory(src) as model_dir:
        for name in _companion_names(model_dir):
            source, target = os.path.join(src, name), os.path.join(dst, name)
            try:
                fd = model_dir.open(name)
            except OSError as e:
                # A link out of the tree (EACCES) stops the copy; anything
                # that is not a regular file, or is gone, is left out.
                if e.errno in (errno.EISDIR, errno.EINVAL, errno.ENOENT):
                    continue
                raise
            try:
                # A link of that name is replaced, never written through.
                with replacing(target, follow_symlinks=False) as partial:
                    _copy_range(fd, 0, partial.fd, 0, os.fstat(fd).st_size, source)
            finally:
                os.close(fd)
            copied.append(target)
    return copied


def _export_tensor(f: ZarkFile | ShardedFile, name: str, out_fd: int, out_off: int) -> None:
    container = f.shard_of(name) if isinstance(f, ShardedFile) else f
    info = container.info(name)
    if info.logical_nbytes == 0:
        return
    if info.is_raw:
        # The file that was parsed, whatever its path names by now.
        with container.lease() as source:
            _copy_range(descriptor(source), container.header_length + info.payload_offset, out_fd, out_off,
                        info.logical_nbytes, container.path)
        return
    array = container.get(name)  # decoded and checksum-verified
    pwrite_all(out_fd, memoryview(array.reshape(-1).view(np.uint8)), out_off)
