"""The `zarkload` command line: inspect, verify, pack, unpack, overlay, bench."""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np
from rich.console import Console
from rich.progress import BarColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table

from ._container import ZarkFile, append_overlay, save
from ._dtypes import PackedF4, numpy_dtype
from ._errors import ZarkError

# Arrays of dtypes that .npy cannot describe travel in .npz files as unsigned
# integers of the same width, with their ZARK dtype names under this key.
_NPZ_DTYPES_KEY = "__zarkload_dtypes__"
_NPY_NATIVE = set("?bBhHiIlLqQefdg")

out = Console(highlight=False, soft_wrap=True)
err = Console(stderr=True, highlight=False, soft_wrap=True)


def _progress() -> Progress:
    return Progress(TextColumn("{task.description}"), BarColumn(), TextColumn("{task.completed}/{task.total}"),
                    TimeRemainingColumn(), console=err, transient=True)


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


def _describe(f: ZarkFile) -> dict[str, Any]:
    return {
        "path": f.path,
        "file_size": os.path.getsize(f.path),
        "header_length": f.header_length,
        "payload_end": f.payload_end,
        "footer_overlay": {k: (v.hex() if isinstance(v, bytes) else v)
                           for k, v in f.footer_overlay.items()},
        "metadata": f.metadata,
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


def cmd_inspect(args: argparse.Namespace) -> int:
    with ZarkFile(args.file) as f:
        d = _describe(f)
    if args.json:
        print(json.dumps(d, indent=2, default=str))
        return 0
    overlay = d["footer_overlay"]
    out.print(f"[bold]{d['path']}[/]  {_size(d['file_size'])}, header {d['header_length']} bytes, "
              f"{len(d['tensors'])} tensors")
    if overlay["present"]:
        out.print(f"footer overlay: generation {overlay['generation']}, base size {overlay['base_size']}")
    if d["metadata"]:
        meta = Table("key", "value", title="metadata", title_justify="left")
        for key, value in d["metadata"].items():
            meta.add_row(key, repr(value))
        out.print(meta)
    table = Table("name", "dtype", "shape", "storage", "stored", "ratio", "codec", "checksum",
                  title="tensors", title_justify="left")
    for t in d["tensors"]:
        storage = (f"{t['chunks']} chunks, {t['compressed_chunks']} zstd" if t["chunks"]
                   else "whole")
        table.add_row(t["name"], t["dtype"], str(tuple(t["shape"])), storage,
                      _size(t["stored_nbytes"]), f"{t['ratio']:.3f}", t["compression"] or "-",
                      t["checksum"] or "-")
    out.print(table)
    return 0


# ---- verify --------------------------------------------------------------------


def cmd_verify(args: argparse.Namespace) -> int:
    try:
        f = ZarkFile(args.file)
    except (ZarkError, OSError) as e:
        out.print(f"FAIL {args.file}: {e}")
        return 1
    failures = 0
    with f, _progress() as bar:
        names = f.keys()
        task = bar.add_task("verifying", total=len(names))
        for name in names:
            try:
                f.load([name], threads=1)
            except ZarkError as e:
                failures += 1
                out.print(f"FAIL {name}: {e}")
            bar.advance(task)
    if failures:
        out.print(f"{args.file}: {failures} of {len(names)} tensors failed")
        return 1
    checked = sum(1 for n in names if f.info(n).checksum_kind)
    out.print(f"{args.file}: OK, {len(names)} tensors decoded, {checked} checksums verified")
    return 0


# ---- pack / unpack ---------------------------------------------------------------


def _read_sources(source: Path) -> dict[str, Any]:
    if source.is_dir():
        return {p.stem: np.load(p, allow_pickle=False) for p in sorted(source.glob("*.npy"))}
    with np.load(source, allow_pickle=False) as z:
        arrays = {k: z[k] for k in z.files if k != _NPZ_DTYPES_KEY}
        names = json.loads(str(z[_NPZ_DTYPES_KEY])) if _NPZ_DTYPES_KEY in z.files else {}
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
    with _progress() as bar:
        task = bar.add_task("reading", total=None)
        arrays = _read_sources(source)
        bar.update(task, description=f"packing {len(arrays)} tensors", total=1)
        summary = save(arrays, args.output, metadata=_key_values(args.metadata),
                       compression="zstd" if args.zstd is not None else None,
                       **({"level": args.zstd} if args.zstd is not None else {}),
                       checksum=args.checksum, alignment=args.alignment,
                       shuffle=args.shuffle, chunk_size=args.chunk_size)
        bar.advance(task)
    out.print(f"{args.output}: {len(arrays)} tensors, {_size(os.path.getsize(args.output))}, "
              f"{sum(t.compressed for t in summary)} compressed (ratio {summary.ratio:.3f})")
    return 0


def cmd_unpack(args: argparse.Namespace) -> int:
    with ZarkFile(args.file) as f:
        arrays = f.load()
        special: dict[str, Any] = {}
        for name in f.keys():
            info = f.info(name)
            if info.dtype == "F4":
                special[name] = ["F4", list(info.shape)]
            elif arrays[name].dtype.char not in _NPY_NATIVE:
                special[name] = info.dtype
                arrays[name] = arrays[name].view(f"<u{arrays[name].dtype.itemsize}")
    if special:
        arrays[_NPZ_DTYPES_KEY] = np.array(json.dumps(special))
    np.savez(args.output, **cast(dict[str, Any], arrays))
    out.print(f"{args.output}: {len(arrays) - bool(special)} arrays")
    return 0


# ---- overlay -----------------------------------------------------------------------


def cmd_overlay(args: argparse.Namespace) -> int:
    generation = append_overlay(args.file, _key_values(args.pairs))
    out.print(f"{args.file}: overlay generation {generation}")
    return 0


# ---- bench -------------------------------------------------------------------------


def cmd_bench(args: argparse.Namespace) -> int:
    from ._bench import bench_file
    rows = bench_file(args.file, threads=args.threads, repeat=args.repeat)
    table = Table("path", "tensors", "bytes", "median s", "GB/s", title=f"load throughput: {args.file}",
                  title_justify="left")
    for r in rows:
        table.add_row(r["path"], str(r["tensors"]), _size(r["bytes"]), f"{r['seconds']:.4f}",
                      f"{r['gbps']:.2f}")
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


def add_storage_options(s: argparse.ArgumentParser) -> None:
    """--shuffle and --chunk-size, for every command that writes a container."""
    s.add_argument("--shuffle", type=_shuffle_choice, default="auto", metavar="{auto,on,off}",
                   help="byte-shuffle before compressing (auto: floating-point tensors)")
    s.add_argument("--chunk-size", type=_chunk_size_choice, default="auto", metavar="BYTES",
                   help="store large tensors as chunks of this size (auto: 1 MiB when "
                        "compressing; none: whole)")


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zarkload", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("inspect", help="show header, metadata and tensors")
    s.add_argument("file")
    s.add_argument("--json", action="store_true", help="machine-readable output")
    s.set_defaults(run=cmd_inspect)
    s = sub.add_parser("verify", help="decode every tensor and check every checksum")
    s.add_argument("file")
    s.set_defaults(run=cmd_verify)
    s = sub.add_parser("pack", help="write a container from a .npz file or a directory of .npy files")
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
    s.set_defaults(run=cmd_bench)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except (ZarkError, OSError, ValueError, TypeError) as e:
        err.print(f"zarkload {args.command}: {e}")
        return 1
