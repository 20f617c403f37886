"""The `zarkload` command line: inspect, verify, pack, unpack, overlay, bench, clean."""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
import os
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
from rich.progress import BarColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table
from rich.text import Text

from ._container import ZarkFile, append_overlay, save
from ._container import open as open_container
from ._convert import add_commands as add_convert_commands
from ._dtypes import NPZ_DTYPES_KEY, PackedF4, numpy_dtype
from ._errors import ZarkError
from ._files import check_regular, is_s3_url, names_directory, open_regular
from ._replace import clean_stale, partial_names, replacing
from ._verify import check_tensor, directory_covered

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


def _progress() -> Progress:
    """A progress bar on standard error, shown only on a terminal."""
    return Progress(TextColumn("{task.description}"), BarColumn(), TextColumn("{task.completed}/{task.total}"),
                    TimeRemainingColumn(), console=err, transient=True, disable=not err.is_terminal)


def _size(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    value = float(n)
    for unit in ("KiB", "MiB", "GiB"):
        value /= 1024
        if value < 1024 or unit == "GiB":
            break
    return f"{value:.1f} {unit}"


def _typed_value(text: str) -> Any:
    """`key=value` values: integers, decimal numbers and true/false become int,
    float and bool."""
    lowered = text.lower()
    if lowered in ("true", "false"):
        return lowered == "true"
    try:
        return int(text, 10)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        return text
    # Words that float() also takes ("nan", "inf", "infinity") stay text.
    return value if any(c.isdigit() for c in text) else text


def _key_values(pairs: Sequence[str]) -> dict[str, Any]:
    result = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise SystemExit(f"zarkload: expected key=value, got {pair!r}")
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
        "file_size": f.size if hasattr(f, "etag") else os.fstat(f._fd).st_size,
        "header_length": f.header_length,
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


def _row(*cells: object) -> list[Text]:
    """Table cells taken literally: markup in a tensor name stays text."""
    return [Text(_safe(c)) for c in cells]


def cmd_inspect(args: argparse.Namespace) -> int:
    with open_container(args.file) as f:
        d = _describe(f)
    if args.json:
        print(json.dumps(d, indent=2, default=str, allow_nan=False))
        return 0
    overlay = d["footer_overlay"]
    title = Text(_safe(d["path"]), style="bold")
    title.append(f"  {_size(d['file_size'])}, header {d['header_length']} bytes, "
                 f"{len(d['tensors'])} tensors")
    out.print(title)
    if overlay["present"]:
        out.print(f"footer overlay: generation {overlay['generation']}, base size {overlay['base_size']}")
    if d["metadata"]:
        meta = Table("key", "value", title="metadata", title_justify="left")
        for key, value in d["metadata"].items():
            meta.add_row(*_row(key, repr(value)))
        out.print(meta)
    table = Table("name", "dtype", "shape", "storage", "stored", "ratio", "codec", "checksum",
                  title="tensors", title_justify="left")
    for t in d["tensors"]:
        storage = (f"{t['chunks']} chunks, {t['compressed_chunks']} zstd" if t["chunks"]
                   else "whole")
        table.add_row(*_row(t["name"], t["dtype"], tuple(t["shape"]), storage,
                            _size(t["stored_nbytes"]), f"{t['ratio']:.3f}",
                            t["compression"] or "-", t["checksum"] or "-"))
    out.print(table)
    return 0


# ---- verify --------------------------------------------------------------------


def cmd_verify(args: argparse.Namespace) -> int:
    from ._s3 import printable_url

    try:
        f = open_container(args.file)
        names = f.keys()
    except Exception as e:  # whatever a damaged file raises, report it and fail
        text = _error_text(e)
        name = printable_url(args.file)  # never the credentials a URL may carry
        # Most errors start with the path already.
        _say(out, "FAIL" if text.startswith(f"{name}: ") else f"FAIL {name}:", text)
        return 1
    from ._s3 import S3ZarkFile
    check = f.verify_tensor if isinstance(f, S3ZarkFile) else (lambda n: check_tensor(f, n))
    failures = covered = empty = 0
    with f, _progress() as bar:
        task = bar.add_task("verifying", total=len(names))
        for name in names:
            try:
                if check(name):
                    covered += 1
                elif _stores_nothing(f.info(name)):
                    empty += 1  # nothing a checksum could cover
            except Exception as e:  # one bad tensor must not hide the others
                failures += 1
                _say(out, f"FAIL {name}:", _error_text(e))
            bar.advance(task)
    if failures:
        _say(out, f"{args.file}: {failures} of {len(names)} tensors failed")
        return 1
    _say(out, f"{args.file}: OK, {len(names)} tensors decoded, {covered} checksums verified")
    if directory_covered(f):
        _say(out, f"{args.file}: directory checksum verified")
    else:
        _say(out, f"{args.file}: the directory carries no checksum (written before directory "
                  f"checksums existed, or by zarkload.cpp.write_file); damage to it is caught "
                  f"only where it breaks the layout's rules")
    uncovered = len(names) - covered - empty
    if uncovered:
        _say(out, f"{args.file}: {uncovered} of {len(names)} tensors are not covered by any "
                  f"checksum; damage to their stored bytes may go unnoticed")
        if args.strict:
            _say(out, f"FAIL {args.file}: --strict requires every tensor to carry a checksum")
            return 1
    else:
        _say(out, f"{args.file}: every tensor is covered by a checksum"
                  + (f" ({empty} empty, with no stored bytes to cover)" if empty else ""))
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


def _read_sources(source: Path) -> dict[str, Any]:
    if stat.S_ISDIR(os.stat(source).st_mode):
        return {p.stem: _load_npy(p) for p in sorted(source.glob("*.npy"))}
    with os.fdopen(open_regular(str(source)), "rb") as fh:
        loaded = np.load(fh, allow_pickle=False)
        if isinstance(loaded, np.ndarray):  # a single .npy file
            return {source.stem: loaded}
        with loaded as z:
            arrays = {k: z[k] for k in z.files if k != NPZ_DTYPES_KEY}
            names = json.loads(str(z[NPZ_DTYPES_KEY])) if NPZ_DTYPES_KEY in z.files else {}
    for key, dtype in names.items():
        dtype, shape = dtype if isinstance(dtype, list) else (dtype, [])
        if dtype == "F4":
            arrays[key] = PackedF4(arrays[key], tuple(shape))
        else:
            arrays[key] = arrays[key].view(numpy_dtype(dtype))
    return arrays


def cmd_pack(args: argparse.Namespace) -> int:
    source = Path(args.source)
    if not source.exists():
        raise SystemExit(f"zarkload: {source}: no such file or directory")
    metadata = _key_values(args.metadata)
    with _progress() as bar:
        task = bar.add_task("reading", total=None)
        arrays = _read_sources(source)
        if not arrays:
            raise ZarkError(f"{source}: no arrays to pack"
                            + (" (no .npy files in the directory)" if source.is_dir() else ""))
        bar.update(task, description=f"packing {len(arrays)} tensors", total=1)
        summary = save(arrays, args.output, metadata=metadata,
                       compression="zstd" if args.zstd is not None else None,
                       **({"level": args.zstd} if args.zstd is not None else {}),
                       checksum=args.checksum, alignment=args.alignment,
                       shuffle=args.shuffle, chunk_size=args.chunk_size, **layout_options(args))
        bar.advance(task)
    where = args.output if is_s3_url(args.output) else \
        f"{args.output}: {_size(os.path.getsize(args.output))}"
    _say(out, f"{where}: {len(arrays)} tensors, "
              f"{sum(t.compressed for t in summary)} compressed (ratio {summary.ratio:.3f})")
    return 0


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
    with open_container(args.file) as f:
        names = f.keys()
        if NPZ_DTYPES_KEY in names:
            raise ZarkError(f"{args.file}: a tensor is named {NPZ_DTYPES_KEY!r}, which .npz "
                            f"files written by zarkload keep for dtype names")
        members = [f"{name}.npy" for name in names]
        check = _npz_holds(members)
        special: dict[str, Any] = {}
        with replacing(args.output, check) as partial, \
                zipfile.ZipFile(partial.path, "w", allowZip64=True) as z:
            for name, member in zip(names, members):
                array, note = _npz_array(f.info(name), f.load([name])[name])
                if note is not None:
                    special[name] = note
                _write_member(z, member, array)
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
    removed = []
    for path in args.paths:
        if is_s3_url(path):
            _clean_uploads(path, args)
            continue
        if args.dry_run:
            raise ValueError("clean --dry-run takes s3:// prefixes only")
        if os.path.isdir(path):
            removed += clean_stale(path, unlisted_ok=False)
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
    if removed or not all(is_s3_url(p) for p in args.paths):
        _say(out, f"{len(removed)} stale partial files removed")
    return 0


def _clean_uploads(url: str, args: argparse.Namespace) -> None:
    from ._s3_upload import clean_prefix
    rows = clean_prefix(url, older_than=args.older_than, dry_run=args.dry_run)
    verb = "would abort" if args.dry_run else "aborted"
    for row in rows:
        _say(out, f"{verb} {row['url']} upload {row['upload_id']} ({row['reason']})")
    _say(out, f"{url}: {len(rows)} incomplete uploads {verb}")


# ---- bench -------------------------------------------------------------------------


def cmd_bench(args: argparse.Namespace) -> int:
    from ._bench import bench_device, bench_file
    from ._s3 import bench_url
    if is_s3_url(args.file):
        if args.device:
            raise ValueError("bench --device takes a local file, not an s3:// URL")
        rows = bench_url(args.file, threads=args.threads, repeat=args.repeat)
    else:
        check_regular(args.file)
        if args.device:
            rows = bench_device(args.file, args.device, threads=args.threads,
                                repeat=args.repeat)
        else:
            rows = bench_file(args.file, threads=args.threads, repeat=args.repeat)
    where = f" on {args.device}" if args.device else ""
    table = Table("path", "tensors", "bytes", "median s", "GB/s",
                  title=_safe(f"load throughput{where}: {args.file}"), title_justify="left")
    for r in rows:
        table.add_row(*_row(r["path"], r["tensors"], _size(r["bytes"]), f"{r['seconds']:.4f}",
                            f"{r['gbps']:.2f}"))
    out.print(table)
    return 0


def _shuffle_choice(text: str) -> bool | str:
    choices = {"auto": "auto", "on": True, "off": False}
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


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zarkload", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("inspect", help="show header, metadata and tensors")
    s.add_argument("file")
    s.add_argument("--json", action="store_true", help="machine-readable output")
    s.set_defaults(run=cmd_inspect)
    s = sub.add_parser("verify", help="decode every tensor and check every checksum")
    s.add_argument("file")
    s.add_argument("--strict", action="store_true",
                   help="also fail when any tensor is not covered by a checksum")
    s.set_defaults(run=cmd_verify)
    s = sub.add_parser("pack", help="write a container from a .npz or .npy file or a directory of .npy files")
    s.add_argument("source")
    s.add_argument("output")
    s.add_argument("--zstd", type=int, metavar="LEVEL", help="compress with ZSTD at LEVEL")
    s.add_argument("--checksum", choices=["crc32", "sha256"])
    s.add_argument("--metadata", action="append", default=[], metavar="KEY=VALUE")
    s.add_argument("--alignment", type=int, default=32)
    add_storage_options(s)
    s.set_defaults(run=cmd_pack)
    s = sub.add_parser("unpack", help="write every tensor to a .npz file")
    s.add_argument("file")
    s.add_argument("output")
    s.set_defaults(run=cmd_unpack)
    s = sub.add_parser("overlay", help="override metadata by appending a footer overlay")
    s.add_argument("file")
    s.add_argument("pairs", nargs="+", metavar="KEY=VALUE")
    s.set_defaults(run=cmd_overlay)
    s = sub.add_parser("bench", help="load throughput per reader and decoder")
    s.add_argument("file")
    s.add_argument("--threads", type=int, default=4)
    s.add_argument("--repeat", type=int, default=5)
    s.add_argument("--device", metavar="DEVICE",
                   help="measure device loads (e.g. cuda:0) next to the host load")
    s.set_defaults(run=cmd_bench)
    s = sub.add_parser("clean", help="remove partial files left behind by killed saves")
    s.add_argument("paths", nargs="*", default=["."], metavar="PATH",
                   help="a directory (all its stale partial files), a file (its own), or "
                        "s3://bucket/prefix (its incomplete uploads)")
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
