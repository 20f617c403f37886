"""The `zarkload` command line: inspect, verify, pack, unpack, overlay, bench, clean,
convert and export.

Every command that reads a model takes a container, a shard index
(*.zark.index.json) or a directory holding one. Tables are drawn on a
terminal; written to a pipe or a file, the output is plain tab-separated
rows with every name whole.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
import os
import re
import select
import signal
import stat
import sys
import unicodedata
import zipfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
from rich.console import Console
from rich.table import Table
from rich.text import Text

from .. import __version__
from .._errors import ZarkError
from ..common.files import (check_regular, is_s3_url, names_directory, open_regular,
                            refuse_directory_name, refuse_same_file)
from ..common.progress import Meter, wanted
from ..common.progress import size as _size
from ..converting import convert, export
from ..format.constants import DEFAULT_ALIGNMENT
from ..format.dtypes import NPZ_DTYPES_KEY, PackedF4, numpy_dtype
from ..format.metadata import DERIVED_KEYS, RESERVED_KEYS, with_alignment, writable
from ..format.safetensors import looks_like_safetensors
from ..loading.container import ZarkFile
from ..loading.open import local_files, open_container
from ..loading.open import open as open_model
from ..loading.sharded import ShardedFile, remove_shards, stale_shards
from ..loading.verify import Model as VerifiedModel
from ..loading.verify import (check_tensor, directory_covered, header_covered,
                              model_containers)
from ..saving.overlay import append_overlay
from ..saving.replace import clean_stale, partial_names, replacing
from ..saving.s3 import clean_prefix
from ..saving.save import save
from ..sources.s3 import printable_url
from .bench import bench_device, bench_file, bench_url

_NPY_NATIVE = set("?bBhHiIlLqQefdg")

class _Console(Console):
    """A console whose closed pipe ends the command as main() ends it, not
    with rich's own exit."""

    def on_broken_pipe(self) -> None:
        self.quiet = True
        raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))


out = _Console(highlight=False, soft_wrap=True)
err = _Console(stderr=True, highlight=False, soft_wrap=True)


# Character classes shown as escapes: controls (escape sequences), format
# characters (bidirectional overrides, zero-width marks), lone surrogates
# (undecodable bytes of a path) and line separators.
_HIDDEN = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})


def _escape_char(c: str) -> str:
    n = ord(c)
    return f"\\x{n:02x}" if n < 0x100 else f"\\u{n:04x}" if n < 0x10000 else f"\\U{n:08x}"


def _safe(value: object) -> str:
    """`value` as text fit for a terminal: nothing taken from a file can
    restyle or forge the output."""
    return "".join(_escape_char(c) if unicodedata.category(c) in _HIDDEN else c
                   for c in str(value))


def _say(console: Console, *parts: object) -> None:
    """Prints `parts` joined by blanks, taken literally (no markup)."""
    console.print(" ".join(_safe(p) for p in parts), markup=False, highlight=False)


VALUES_HELP = """\
Values: true and false are booleans, and a number stays a number only when it
reads back as written (12, -3, 0.5, 1.0, 1e6); anything else is text, so 1.10,
0123 and +5 are stored as written. Give the type to be sure: KEY:str=VALUE,
KEY:int=VALUE, KEY:float=VALUE, KEY:bool=true|false or KEY:json=VALUE (a JSON
value, e.g. tags:json='["a","b"]' or sizes:json=[1,2]).
"""

_BOOLS = {"true": True, "false": False}


def _typed_value(text: str) -> Any:
    """A value given without a type: true/false are bools, and a number is a
    number only when it reads back exactly as written, so "1.10" (a version)
    and "0123" (a commit) stay the text they are."""
    if text.lower() in _BOOLS:
        return _BOOLS[text.lower()]
    if _INTEGER.fullmatch(text) and str(int(text)) == text:
        return int(text)
    if _DECIMAL.fullmatch(text) and math.isfinite(float(text)):
        return float(text)
    return text


# Numbers as a number is written when nothing in its text is lost on reading
# it: no sign but "-", no leading zeros, no trailing zeros after the point
# (but "1.0"), no padded exponent.
_INTEGER = re.compile(r"-?(0|[1-9][0-9]*)")
_DECIMAL = re.compile(r"-?(0|[1-9][0-9]*)(\.0|\.[0-9]*[1-9])?([eE]-?(0|[1-9][0-9]*))?")


def _explicit_value(kind: str, text: str) -> Any:
    """`text` as the type `kind` names; ValueError when it is not one."""
    if kind == "str":
        return text
    if kind == "int":
        return int(text.strip(), 10)
    if kind == "float":
        return float(text)
    if kind == "bool":
        if text.lower() not in _BOOLS:
            raise ValueError("a bool is true or false")
        return _BOOLS[text.lower()]
    return json.loads(text)


_TYPES = ("str", "int", "float", "bool", "json")


def _key_values(pairs: Sequence[str]) -> dict[str, Any]:
    """KEY=VALUE and KEY:TYPE=VALUE arguments as metadata (see VALUES_HELP)."""
    result = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise SystemExit(f"zarkload: expected key=value or key:type=value, got {pair!r}")
        name, colon, kind = key.rpartition(":")
        if colon and kind in _TYPES:
            if not name:
                raise SystemExit(f"zarkload: {pair!r} has a type but no key")
            try:
                result[name] = _explicit_value(kind, value)
            except ValueError as e:
                raise SystemExit(f"zarkload: {pair!r}: not a {kind} value ({e})") from None
        else:
            result[key] = _typed_value(value)
    return result


# ---- inspect -------------------------------------------------------------------


def _json_safe(value: Any) -> Any:
    """`value` with the floats JSON cannot hold (NaN and the infinities)
    written as the strings "NaN", "Infinity" and "-Infinity"."""
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_json_safe(v) for v in value]
    return value


def _describe(f: ZarkFile) -> dict[str, Any]:
    return {
        "path": f.path,
        "file_size": f.size,
        "header_length": f.header_length,
        # What a checksum covers of all before the payloads: "header" (all of
        # it but the padding), "directories" (the directories alone) or None.
        "header_checksum": "header" if header_covered(f) else
                           "directories" if directory_covered(f) else None,
        "payload_end": f.payload_end,
        "footer_overlay": {k: (v.hex() if isinstance(v, bytes) else v)
                           for k, v in f.footer_overlay.items()},
        "metadata": _json_safe(f.metadata),
        "tensors": [{
            "name": i.name, "dtype": i.dtype, "shape": list(i.shape),
            "storage_format": i.storage_format, "payload_offset": i.payload_offset,
            "logical_nbytes": i.logical_nbytes, "stored_nbytes": i.stored_nbytes,
            "compression": i.compression, "checksum": i.checksum_kind,
            "chunks": len(i.chunks), "load_path": i.load_path,
            "ratio": round(i.stored_nbytes / i.logical_nbytes, 4) if i.logical_nbytes else 1.0,
            "compressed_chunks": sum(1 for c in i.chunks if c["flags"] & 1),
        } for i in (f.info(n) for n in f.keys())],
        "segments": f.segments,
        "moe_experts": f.moe_experts,
    }


def _describe_model(f: ZarkFile | ShardedFile) -> dict[str, Any]:
    """What `inspect --json` prints: a container's description, or for a
    sharded model the index, its tensors (each with its container) and a
    description of every container."""
    if not isinstance(f, ShardedFile):
        return _describe(f)
    containers = [_describe(shard) for shard in f.shards]
    return {
        "path": f.path,
        "containers": containers,
        "file_size": sum(c["file_size"] for c in containers),
        "metadata": _json_safe(f.metadata),
        "tensors": [{**t, "container": os.path.basename(c["path"])}
                    for c in containers for t in c["tensors"]],
    }


def _row(*cells: object) -> list[Text]:
    """Table cells taken literally: markup in a tensor name stays text."""
    return [Text(_safe(c)) for c in cells]


class _Rows:
    """A table for standard output: drawn by rich on a terminal, plain
    tab-separated rows with whole cells (a header row first) elsewhere, so
    grep, cut and awk see every name as it is."""

    def __init__(self, title: str, *columns: str):
        self.title, self.columns = title, columns
        self.rows: list[tuple[object, ...]] = []

    def add(self, *cells: object) -> None:
        self.rows.append(cells)

    def show(self) -> None:
        if out.is_terminal:
            table = Table(*self.columns, title=_safe(self.title), title_justify="left")
            for cells in self.rows:
                table.add_row(*_row(*cells))
            out.print(table)
            return
        print(f"# {_safe(self.title)}")
        for cells in (self.columns, *self.rows):
            print("\t".join(_safe(c) for c in cells))


def _storage_text(t: dict[str, Any]) -> str:
    return f"{t['chunks']} chunks, {t['compressed_chunks']} zstd" if t["chunks"] else "whole"


def cmd_inspect(args: argparse.Namespace) -> int:
    with open_model(args.file) as f:
        d = _describe_model(f)
    if args.json:
        print(json.dumps(d, indent=2, default=str, allow_nan=False))
        return 0
    sharded = "containers" in d
    heading = f"{_size(d['file_size'])}, {len(d['tensors'])} tensors"
    coverage = {"header": "checksummed", "directories": "directories checksummed",
                None: "no checksum"}
    heading += (f" in {len(d['containers'])} containers" if sharded
                else f", header {d['header_length']} bytes ({coverage[d['header_checksum']]})")
    if out.is_terminal:
        title = Text(_safe(d["path"]), style="bold")
        title.append(f"  {heading}")
        out.print(title)
    else:
        print(f"# {_safe(d['path'])}: {heading}")
    for c in d["containers"] if sharded else [d]:
        overlay = c["footer_overlay"]
        if overlay["present"]:
            _say(out, f"{os.path.basename(c['path']) + ': ' if sharded else ''}footer overlay: "
                      f"generation {overlay['generation']}, base size {overlay['base_size']}")
    if d["metadata"]:
        meta = _Rows("metadata", "key", "value")
        for key, value in d["metadata"].items():
            meta.add(key, repr(value))
        meta.show()
    columns = ["name", "dtype", "shape", "storage", "stored", "ratio", "codec", "checksum"]
    table = _Rows("tensors", *columns, *(["container"] if sharded else []))
    for t in d["tensors"]:
        table.add(t["name"], t["dtype"], tuple(t["shape"]), _storage_text(t),
                  _size(t["stored_nbytes"]), f"{t['ratio']:.3f}", t["compression"] or "-",
                  t["checksum"] or "-", *([t["container"]] if sharded else []))
    table.show()
    return 0


# ---- verify --------------------------------------------------------------------


def _checker(container: Any):
    """The function that verifies one tensor of `container`."""
    return lambda name: check_tensor(container, name)


def cmd_verify(args: argparse.Namespace) -> int:
    with contextlib.ExitStack() as stack:
        try:
            model = stack.enter_context(model_containers(args.file))
        except Exception as e:  # whatever a damaged file raises, report it and fail
            text = _error_text(e)
            name = printable_url(args.file)  # never the credentials a URL may carry
            if args.json:
                print(json.dumps({"path": name, "ok": False, "error": text, "tensors": []},
                                 indent=2))
            else:
                # Most errors start with the path already.
                _say(out, "FAIL" if text.startswith(f"{name}: ") else f"FAIL {name}:", text)
            return 1
        return _verify(args, model)


def _verify(args: argparse.Namespace, model: VerifiedModel) -> int:
    """Checks every tensor of every container of `model` that opened, and
    prints what was found: a row per tensor, an entry per container that
    failed, the totals."""
    sharded, containers = model.sharded, model.opened
    names = [name for container in containers for name in container.keys()]
    index = printable_url(model.path)
    failed_containers = []
    report = []
    failures = covered = empty = 0
    with Meter(wanted(args.progress)) as meter:
        total = sum(_stored_nbytes(c, n) for c in containers for n in c.keys())
        with meter.phase("verifying", total) as advance:
            for entry in model.containers:
                if entry.failure is not None:
                    failed_containers.append({"container": entry.name, "index": index,
                                              "error": _error_text(entry.failure),
                                              "listed_tensors": entry.listed})
                    if not args.json:
                        _say(out, f"FAIL {index}: container {entry.name}:",
                             _error_text(entry.failure))
                container = entry.file
                if container is None:
                    continue
                check = _checker(container)
                for name in container.keys():
                    row = {"name": name, "status": "ok", "checksum": None, "covered": False,
                           "error": None}
                    if sharded:
                        row["container"] = os.path.basename(container.path)
                    info = None
                    try:
                        info = container.info(name)
                        row["checksum"] = info.checksum_kind
                        row["covered"] = check(name)
                        if row["covered"]:
                            covered += 1
                        elif _stores_nothing(info):
                            empty += 1  # nothing a checksum could cover
                    except Exception as e:  # one bad tensor must not hide the others
                        failures += 1
                        row.update(status="failed", error=_error_text(e))
                        if not args.json:
                            _say(out, f"FAIL {name}:", _error_text(e))
                    report.append(row)
                    advance(info.stored_nbytes if info else 0)
    uncovered = len(names) - covered - empty - failures
    unchecked_directories = [c.path for c in containers if not directory_covered(c)]
    unchecked_headers = [c.path for c in containers if not header_covered(c)]
    strict_failed = bool(args.strict and uncovered and not failures)
    code = 1 if failures or strict_failed or failed_containers else 0
    if args.json:
        print(json.dumps({
            "path": index if sharded else printable_url(args.file), "ok": code == 0,
            "tensors": report,
            "failed": failures, "checksums_verified": covered, "uncovered": uncovered,
            "empty": empty, "containers": len(model.containers),
            "failed_containers": failed_containers,
            "directories_without_checksum": unchecked_directories,
            "headers_without_checksum": unchecked_headers,
        }, indent=2))
        return code
    where = printable_url(args.file)
    count = f"{len(names)} tensors" + (f" in {len(containers)} containers" if sharded else "")
    if failed_containers:
        _say(out, f"{where}: {len(failed_containers)} of {len(model.containers)} containers "
                  "failed")
    if failures:
        _say(out, f"{where}: {failures} of {count} failed")
    if failures or failed_containers:
        return 1
    _say(out, f"{where}: OK, {count} decoded, {covered} checksums verified")
    if not unchecked_directories:
        _say(out, f"{where}: directory checksum"
                  + (f"s of all {len(containers)} containers" if sharded else "") + " verified")
    else:
        which = (f" of {len(unchecked_directories)} of {len(containers)} containers "
                 f"({', '.join(os.path.basename(p) for p in unchecked_directories)})"
                 if sharded else "")
        _say(out, f"{where}: the director{'ies' if sharded else 'y'}{which} carr"
                  f"{'y' if sharded else 'ies'} no checksum (written before directory "
                  f"checksums existed, or by zarkload.cpp.write_file); damage to "
                  f"{'them' if sharded else 'it'} is caught only where it breaks the "
                  f"layout's rules")
    if not unchecked_headers:
        _say(out, f"{where}: header checksum"
                  + (f"s of all {len(containers)} containers" if sharded else "")
                  + " verified (the metadata and the alignment included)")
    elif not unchecked_directories:
        which = (f" of {len(unchecked_headers)} of {len(containers)} containers "
                 f"({', '.join(os.path.basename(p) for p in unchecked_headers)})"
                 if sharded else "")
        _say(out, f"{where}: the metadata{which} carr{'y' if sharded else 'ies'} no checksum "
                  f"(written before header checksums existed); damage to it, the alignment "
                  f"included, is caught only where it breaks the layout's rules")
    if uncovered:
        _say(out, f"{where}: {uncovered} of {len(names)} tensors are not covered by any "
                  f"checksum; damage to their stored bytes may go unnoticed")
        if strict_failed:
            _say(out, f"FAIL {where}: --strict requires every tensor to carry a checksum")
            return 1
    else:
        _say(out, f"{where}: every tensor is covered by a checksum"
                  + (f" ({empty} empty, with no stored bytes to cover)" if empty else ""))
    return 0


def _stored_nbytes(f: Any, name: str) -> int:
    """The stored size of a tensor, for progress: 0 where its record is too
    damaged to say (the check reports that tensor)."""
    try:
        return f.info(name).stored_nbytes
    except Exception:  # noqa: BLE001 - reported when the tensor is checked
        return 0


def _stores_nothing(info: Any) -> bool:
    """Whether a tensor has no stored bytes at all (an empty tensor)."""
    return info.stored_nbytes == 0 and all(c["stored_size"] == 0 for c in info.chunks)


def _error_text(e: BaseException) -> str:
    """One line for an error: ours speak for themselves, others say what they are."""
    text = " ".join(str(e).split()) or type(e).__name__
    plain = isinstance(e, (ZarkError, OSError, ValueError, TypeError)) \
        and not isinstance(e, UnicodeError)
    return text if plain else f"{type(e).__name__}: {text}"


# ---- pack / unpack ---------------------------------------------------------------


def _load_npy(path: Path) -> np.ndarray:
    with os.fdopen(open_regular(str(path)), "rb") as fh:
        return np.load(fh, allow_pickle=False)


def _source_kind(source: Path) -> str:
    """"dir", "npz" or "npy" for what pack was given; ZarkError for anything else."""
    if stat.S_ISDIR(os.stat(source).st_mode):
        return "dir"
    fd = open_regular(str(source))
    try:
        head = os.pread(fd, 16, 0)
    finally:
        os.close(fd)
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    if head.startswith((b"PK\x03\x04", b"PK\x05\x06")):
        return "npz"
    if looks_like_safetensors(head):
        raise ZarkError(f"{source} is a safetensors file; convert it with `zarkload convert`")
    raise ZarkError(f"{source}: not an .npz archive or .npy file (pack takes a .npz, a .npy or "
                    f"a directory of .npy files)")


def _source_files(source: Path, kind: str) -> list[Path]:
    """The files pack reads: the .npy files of a directory, or `source`."""
    return sorted(source.glob("*.npy")) if kind == "dir" else [source]


def _read_sources(source: Path, kind: str) -> dict[str, Any]:
    return {p.stem: _load_npy(p) for p in _source_files(source, kind)}


def _npz_arrays(source: Path) -> int:
    """How many arrays the archive holds (its dtype note aside)."""
    fd = open_regular(str(source))
    try:
        with os.fdopen(os.dup(fd), "rb") as fh, zipfile.ZipFile(fh) as z:
            return sum(1 for m in z.namelist() if m != f"{NPZ_DTYPES_KEY}.npy")
    except zipfile.BadZipFile as e:
        raise ZarkError(f"{source}: not a valid .npz archive: {e}") from None
    finally:
        os.close(fd)


def cmd_pack(args: argparse.Namespace) -> int:
    source = Path(args.source)
    if not source.exists():
        raise SystemExit(f"zarkload: {source}: no such file or directory")
    metadata = _key_values(args.metadata)
    kind = _source_kind(source)
    if not is_s3_url(args.output):
        refuse_same_file([(str(p), os.stat(p)) for p in _source_files(source, kind)],
                         args.output)
    options = dict(compression="zstd" if args.zstd is not None else None,
                   **({"level": args.zstd} if args.zstd is not None else {}),
                   checksum=args.checksum, alignment=args.alignment, shuffle=args.shuffle,
                   chunk_size=args.chunk_size, **layout_options(args))
    count = _npz_arrays(source) if kind == "npz" else None
    if count == 0:
        raise ZarkError(f"{source}: no arrays to pack")
    # The keys save() refuses, refused as it refuses them; the alignment
    # agreed with goes to the writer as the alignment.
    with_alignment(writable(metadata, reserved=RESERVED_KEYS - DERIVED_KEYS), args.alignment,
                   DEFAULT_ALIGNMENT)
    if kind == "npz" and not is_s3_url(args.output) and "zark.moe.n_experts" not in metadata:
        metadata.pop("general.alignment", None)
        # Streamed as convert streams it: one array in memory at a time.
        refuse_directory_name(args.output)
        convert(str(source), args.output, metadata=metadata, progress=wanted(args.progress),
                **options)
        with open_container(args.output) as f:
            infos = [f.info(n) for n in f.keys()]
        compressed = sum(1 for i in infos if i.compression)
        logical = sum(i.logical_nbytes for i in infos)
        ratio = sum(i.stored_nbytes for i in infos) / logical if logical else 1.0
        count = len(infos)
    else:
        if kind == "npz":
            arrays = _read_npz(source)
        else:
            arrays = _read_sources(source, kind)
        if not arrays:
            raise ZarkError(f"{source}: no arrays to pack"
                            + (" (no .npy files in the directory)" if kind == "dir" else ""))
        with Meter(wanted(args.progress)) as meter, \
                meter.phase("packing", sum(_nbytes(a) for a in arrays.values())):
            summary = save(arrays, args.output, metadata=metadata, **options)
        compressed, ratio, count = sum(t.compressed for t in summary), summary.ratio, len(arrays)
    where = args.output if is_s3_url(args.output) else \
        f"{args.output}: {_size(os.path.getsize(args.output))}"
    _say(out, f"{where}: {count} tensors, {compressed} compressed (ratio {ratio:.3f})")
    return 0


def _nbytes(array: Any) -> int:
    return array.packed.nbytes if isinstance(array, PackedF4) else array.nbytes


def _read_npz(source: Path) -> dict[str, Any]:
    """Every array of an .npz, in memory (for an upload, which needs them so)."""
    with os.fdopen(open_regular(str(source)), "rb") as fh, \
            np.load(fh, allow_pickle=False) as z:
        arrays = {k: z[k] for k in z.files if k != NPZ_DTYPES_KEY}
        names = json.loads(str(z[NPZ_DTYPES_KEY])) if NPZ_DTYPES_KEY in z.files else {}
    for key, dtype in names.items():
        dtype, shape = dtype if isinstance(dtype, list) else (dtype, [])
        if dtype == "F4":
            arrays[key] = PackedF4(arrays[key], tuple(shape))
        else:
            arrays[key] = arrays[key].view(numpy_dtype(dtype))
    return arrays


def _npz_array(info, array: np.ndarray) -> tuple[np.ndarray, Any]:
    """The array as .npy can hold it, and its dtype note (None when .npy knows the dtype)."""
    if info.dtype == "F4":
        return array, ["F4", list(info.shape)]
    if array.dtype.char not in _NPY_NATIVE:
        return array.view(f"<u{array.dtype.itemsize}"), info.dtype
    return array, None


def cmd_unpack(args: argparse.Namespace) -> int:
    # Members are written directly (not through numpy.savez, whose keyword
    # arguments would swallow tensors named "file" or "allow_pickle").
    with open_model(args.file) as f, Meter(wanted(args.progress)) as meter:
        refuse_same_file(local_files(f), args.output)
        names = f.keys()
        if NPZ_DTYPES_KEY in names:
            raise ZarkError(f"{args.file}: a tensor is named {NPZ_DTYPES_KEY!r}, which .npz "
                            f"files written by zarkload keep for dtype names")
        members = [f"{name}.npy" for name in names]
        check = _npz_holds(members)
        special: dict[str, Any] = {}
        total = sum(f.info(name).logical_nbytes for name in names)
        with replacing(args.output, check) as partial, \
                zipfile.ZipFile(partial.path, "w", allowZip64=True) as z, \
                meter.phase("unpacking", total) as advance:
            for name, member in zip(names, members):
                array, note = _npz_array(f.info(name), f.load([name])[name])
                if note is not None:
                    special[name] = note
                _write_member(z, member, array)
                advance(f.info(name).logical_nbytes)
                del array
            if special:
                members.append(f"{NPZ_DTYPES_KEY}.npy")
                _write_member(z, members[-1], np.array(json.dumps(special)))
            z.close()
    _say(out, f"{args.output}: {len(names)} arrays")
    return 0


def _write_member(z: zipfile.ZipFile, member: str, array: np.ndarray) -> None:
    with z.open(member, "w", force_zip64=True) as out_member:
        np.lib.format.write_array(out_member, np.asanyarray(array), allow_pickle=False)


def _npz_holds(members: list[str]):
    """The check an unpacked archive must pass before it replaces anything."""
    def check(partial) -> None:
        with zipfile.ZipFile(partial.path) as z:
            if z.namelist() != members:
                raise ZarkError(f"{partial.target}: the new archive does not hold what was "
                                f"written; {partial.target} was left unchanged")
    return check


# ---- overlay -----------------------------------------------------------------------


def cmd_overlay(args: argparse.Namespace) -> int:
    generation = append_overlay(args.file, _key_values(args.pairs))
    _say(out, f"{args.file}: overlay generation {generation}")
    return 0


# ---- clean ---------------------------------------------------------------------------


def cmd_clean(args: argparse.Namespace) -> int:
    removed, orphans = [], []
    for path in args.paths:
        if is_s3_url(path):
            _clean_uploads(path, args)
            continue
        if args.dry_run:
            raise ValueError("clean --dry-run takes s3:// prefixes only")
        if os.path.isdir(path):
            removed += clean_stale(path, unlisted_ok=False)
            orphans += remove_shards(path, stale_shards(path))
            continue
        if names_directory(path):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), path)
        directory, name = os.path.split(os.path.realpath(path))
        # A file whose first save was killed has only its partial files; a
        # path with neither is a mistake, not an empty clean.
        if not os.path.lexists(path) and not partial_names(directory, name):
            raise FileNotFoundError(errno.ENOENT, "no such file or directory, and no partial "
                                    "files of that name", path)
        removed += clean_stale(directory, name, unlisted_ok=False)
    for path in removed:
        _say(out, f"removed {path}")
    for path in orphans:
        _say(out, f"removed {path} (a container no shard index lists)")
    if removed or not all(is_s3_url(p) for p in args.paths):
        _say(out, f"{len(removed)} stale partial files removed")
    if orphans:
        _say(out, f"{len(orphans)} containers of earlier conversions removed")
    return 0


def _clean_uploads(url: str, args: argparse.Namespace) -> None:
    rows = clean_prefix(url, older_than=args.older_than, dry_run=args.dry_run)
    verb = "would abort" if args.dry_run else "aborted"
    for row in rows:
        _say(out, f"{verb} {row['url']} upload {row['upload_id']} ({row['reason']})")
    _say(out, f"{url}: {len(rows)} incomplete uploads {verb}")


# ---- bench -------------------------------------------------------------------------


def cmd_bench(args: argparse.Namespace) -> int:
    if is_s3_url(args.file) and not args.file.endswith(".json"):
        if args.device:
            raise ValueError("bench --device takes a local file, not an s3:// URL")
        rows = bench_url(args.file, threads=args.threads, repeat=args.repeat)
    else:
        if not is_s3_url(args.file) and not os.path.isdir(args.file):
            check_regular(args.file)
        with open_model(args.file) as f:
            paths = [c.path for c in f.shards] if isinstance(f, ShardedFile) else [f.path]
        if any(is_s3_url(p) for p in paths) and args.device:
            raise ValueError("bench --device takes a local file, not an s3:// URL")
        runs = [bench_url(p, threads=args.threads, repeat=args.repeat) if is_s3_url(p)
                else bench_device(p, args.device, threads=args.threads, repeat=args.repeat)
                if args.device else bench_file(p, threads=args.threads, repeat=args.repeat)
                for p in paths]
        rows = _combined(runs)
    where = f" on {args.device}" if args.device else ""
    table = _Rows(f"load throughput{where}: {args.file}", "path", "tensors", "bytes",
                  "median s", "GiB/s")
    for r in rows:
        table.add(r["path"], r["tensors"], _size(r["bytes"]), f"{r['seconds']:.4f}",
                  f"{r['bytes'] / r['seconds'] / 2**30:.2f}" if r["seconds"] else "-")
    table.show()
    return 0


def _combined(runs: list[list[dict]]) -> list[dict]:
    """The rows of several containers' benchmarks added up path by path: the
    tensors and bytes of every container, loaded one container after another."""
    rows: dict[str, dict] = {}
    for run in runs:
        for r in run:
            row = rows.setdefault(r["path"], {"path": r["path"], "tensors": 0, "bytes": 0,
                                              "seconds": 0.0})
            for key in ("tensors", "bytes", "seconds"):
                row[key] += r[key]
    return list(rows.values())


def _shuffle_choice(text: str) -> bool | str:
    choices: dict[str, bool | str] = {"auto": "auto", "on": True, "off": False}
    if text not in choices:
        raise argparse.ArgumentTypeError("choose auto, on or off")
    return choices[text]


def _chunk_size_choice(text: str) -> int | str | None:
    if text in ("auto", "none"):
        return None if text == "none" else "auto"
    try:
        size = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("a byte count, auto or none") from None
    if size < 1:
        raise argparse.ArgumentTypeError("a positive byte count, auto or none")
    return size


def layout_options(args: argparse.Namespace) -> dict[str, Any]:
    """save()'s `moe` and `segments` as chosen by --moe and --segments."""
    return {"moe": None if args.moe == "none" else args.moe,
            "segments": None if args.segments == "none" else args.segments}


def add_storage_options(s: argparse.ArgumentParser) -> None:
    """--shuffle and --chunk-size, for every command that writes a container."""
    s.add_argument("--shuffle", type=_shuffle_choice, default="auto", metavar="{auto,on,off}",
                   help="byte-shuffle before compressing (auto: floating-point tensors)")
    s.add_argument("--chunk-size", type=_chunk_size_choice, default="auto", metavar="BYTES",
                   help="store large tensors as chunks of this size (auto: 1 MiB when "
                        "compressing; none: whole)")
    s.add_argument("--moe", choices=("auto", "none"), default="auto",
                   help="write the MoE expert table read off the tensor names (default: auto)")
    s.add_argument("--segments", choices=("none", "layers"), default="none",
                   help="layers: one segment per layer, loadable with load_segment(layer)")


MODEL_HELP = "a .zark container, a shard index (*.zark.index.json) or a directory holding one"
PROGRESS_HELP = ("show progress: a bar on a terminal (shown there without asking), "
                 "elsewhere a plain line every few seconds")


def add_progress_option(s: argparse.ArgumentParser) -> None:
    s.add_argument("--progress", action="store_true", help=PROGRESS_HELP)


# ---- convert and export ---------------------------------------------------------------------


def add_convert_commands(sub: Any) -> None:
    """Adds `convert` and `export` to the command line's subcommands."""
    s = sub.add_parser("convert", help="convert a safetensors model (file, sharded index, "
                                       "directory) or an .npz to ZARK", epilog=VALUES_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("source", help="a .safetensors file, a *.safetensors.index.json, a "
                                  "directory holding either, or an .npz archive")
    s.add_argument("output", help="the .zark file; with --shard-size, the index (.json) or "
                                  "a directory; for a model directory, a directory (ending "
                                  "in /) to hold the model and its other files")
    s.add_argument("--zstd", type=int, metavar="LEVEL",
                   help="compress with ZSTD at LEVEL (1 is fast and compresses best on "
                        "weights); default: store raw, which loads fastest")
    s.add_argument("--checksum", choices=["crc32", "sha256"],
                   help="a checksum over every payload's stored bytes (default: none)")
    s.add_argument("--metadata", action="append", default=[], metavar="KEY[:TYPE]=VALUE",
                   help="a metadata entry (repeat for more; see Values below)")
    s.add_argument("--shard-size", metavar="SIZE",
                   help="split into containers of at most SIZE bytes (e.g. 2GiB, 500MB) "
                        "plus a shard index")
    add_storage_options(s)
    add_progress_option(s)
    s.set_defaults(run=_cmd_convert)
    s = sub.add_parser("export", help="write a ZARK model as a safetensors file, or as a "
                                      "Hugging Face model directory")
    s.add_argument("file", help=MODEL_HELP)
    s.add_argument("output", help="the .safetensors file, or a directory (ending in /) for "
                                  "model.safetensors and the model's other files")
    s.add_argument("--shard-size", metavar="SIZE",
                   help="into a directory: shards of at most SIZE bytes (e.g. 5GB) and "
                        "model.safetensors.index.json")
    add_progress_option(s)
    s.set_defaults(run=_cmd_export)


def _show_progress(args: Any) -> bool:
    return wanted(args.progress)


def _cmd_convert(args: Any) -> int:
    written = convert(args.source, args.output,
                      compression="zstd" if args.zstd is not None else None,
                      **({"level": args.zstd} if args.zstd is not None else {}),
                      checksum=args.checksum, metadata=_key_values(args.metadata),
                      shard_size=args.shard_size, shuffle=args.shuffle,
                      chunk_size=args.chunk_size, **layout_options(args),
                      progress=_show_progress(args))
    with open_model(written[0]) as f:
        count = len(f)
    total = sum(os.path.getsize(p) for p in written)
    containers = len(written) - 1 if args.shard_size else 1
    out.print(f"{written[0]}: {count} tensors in {containers} container"
              f"{'s' if containers > 1 else ''}, {_size(total)}")
    return 0


def _cmd_export(args: Any) -> int:
    written = export(args.file, args.output, shard_size=args.shard_size,
                     progress=_show_progress(args))
    if os.path.isdir(written):
        total = sum(os.path.getsize(os.path.join(written, n)) for n in os.listdir(written)
                    if n.endswith(".safetensors"))
        out.print(f"{written}: {_size(total)} of safetensors")
    else:
        out.print(f"{written}: {_size(os.path.getsize(written))}")
    return 0


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zarkload", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"zarkload {__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    s = sub.add_parser("inspect", help="show header, metadata and tensors")
    s.add_argument("file", help=MODEL_HELP)
    s.add_argument("--json", action="store_true", help="machine-readable output")
    s.set_defaults(run=cmd_inspect)
    s = sub.add_parser("verify", help="decode every tensor and check every checksum")
    s.add_argument("file", help=MODEL_HELP)
    s.add_argument("--strict", action="store_true",
                   help="also fail when any tensor is not covered by a checksum")
    s.add_argument("--json", action="store_true",
                   help="one JSON document: every tensor's name, status, checksum kind and "
                        "error, and the totals (the exit status is the same)")
    add_progress_option(s)
    s.set_defaults(run=cmd_verify)
    s = sub.add_parser("pack", help="write a container from a .npz or .npy file or a directory "
                                    "of .npy files", epilog=VALUES_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("source", help="a .npz archive, a .npy file or a directory of .npy files")
    s.add_argument("output", help="the .zark file to write")
    s.add_argument("--zstd", type=int, metavar="LEVEL",
                   help="compress with ZSTD at LEVEL (default: store raw)")
    s.add_argument("--checksum", choices=["crc32", "sha256"],
                   help="a checksum over every payload's stored bytes (default: none)")
    s.add_argument("--metadata", action="append", default=[], metavar="KEY[:TYPE]=VALUE",
                   help="a metadata entry (repeat for more; see Values below)")
    s.add_argument("--alignment", type=int, default=32,
                   help="payload alignment in bytes (default: 32)")
    add_storage_options(s)
    add_progress_option(s)
    s.set_defaults(run=cmd_pack)
    s = sub.add_parser("unpack", help="write every tensor to a .npz file")
    s.add_argument("file", help=MODEL_HELP)
    s.add_argument("output", help="the .npz file to write")
    add_progress_option(s)
    s.set_defaults(run=cmd_unpack)
    s = sub.add_parser("overlay", help="override metadata by appending a footer overlay",
                       epilog=VALUES_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("file", help="the .zark container to change")
    s.add_argument("pairs", nargs="+", metavar="KEY[:TYPE]=VALUE",
                   help="metadata entries to set (see Values below)")
    s.set_defaults(run=cmd_overlay)
    s = sub.add_parser("bench", help="load throughput per reader and decoder")
    s.add_argument("file", help=MODEL_HELP)
    s.add_argument("--threads", type=int, default=4, help="reader threads (default: 4)")
    s.add_argument("--repeat", type=int, default=5,
                   help="loads per path; the median is shown (default: 5)")
    s.add_argument("--device", metavar="DEVICE",
                   help="measure device loads (e.g. cuda:0) next to the host load")
    s.set_defaults(run=cmd_bench)
    s = sub.add_parser("clean", help="remove partial files of killed saves and containers "
                                     "no shard index lists")
    s.add_argument("paths", nargs="*", default=["."], metavar="PATH",
                   help="a directory (its stale partial files, and containers of an earlier "
                        "conversion no shard index there lists), a file (its own partial "
                        "files), or s3://bucket/prefix (its incomplete uploads)")
    s.add_argument("--dry-run", action="store_true",
                   help="list the incomplete uploads under s3:// prefixes without aborting")
    s.add_argument("--older-than", type=float, default=86400.0, metavar="SECONDS",
                   help="abort uploads no killed save on this machine recorded only when "
                        "started this long ago (default: one day)")
    s.set_defaults(run=cmd_clean)
    add_convert_commands(sub)
    return p


# The status a shell reports for a command that SIGPIPE ended (128 + 13), as
# cat, grep or yes leave it when the reader of their output goes away: a
# pipeline run under `set -o pipefail` sees the same from us as from them,
# and nothing is printed. The signal itself stays ignored (as the interpreter
# sets it), so a closed pipe never kills a command halfway through a write of
# its own files; it ends the command where the output fails.
_CLOSED_PIPE_STATUS = 128 + signal.SIGPIPE


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if sys.stdout is None:
        # The interpreter leaves sys.stdout None when it starts with descriptor
        # 1 closed (`1>&-`): nothing could be shown, and a file opened now
        # would take the descriptor over.
        _say(err, f"zarkload {args.command}: standard output is closed")
        return 1
    try:
        try:
            code = args.run(args)
            sys.stdout.flush()
            return code
        except (ZarkError, OSError, ValueError, TypeError, MemoryError, OverflowError) as e:
            if isinstance(e, BrokenPipeError) and _closed_outputs():
                raise
            _say(err, f"zarkload {args.command}:", _error_text(e))
            return 1
    except BrokenPipeError:
        closed = _closed_outputs()
        if not closed:
            raise
        # What is still buffered for a closed pipe would fail again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        for fd in closed:
            os.dup2(devnull, fd)
        os.close(devnull)
        return _CLOSED_PIPE_STATUS


def _closed_outputs() -> list[int]:
    """Standard output and error, those of them that are pipes whose reader
    has gone (a broken pipe met elsewhere, on a socket say, is an error)."""
    poll = select.poll()
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, OSError, ValueError):
            poll.register(stream.fileno(), select.POLLOUT)
    return [fd for fd, events in poll.poll(0) if events & select.POLLERR]
