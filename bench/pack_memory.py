"""Peak memory of `zarkload pack` on a large .npz, against its baseline.

Writes an .npz of `--size-mib` MiB (float32 arrays of `--array-mib` MiB each)
and, in fresh child processes, alternately runs:

- `zarkload pack A.npz out.zark` (the command line, which streams the archive
  one array at a time as convert does);
- the baseline: every array of the archive read into memory with numpy.load,
  then zarkload.save of them all (what pack did before it streamed);
- `zarkload convert A.npz out.zark` for comparison.

Each child's peak resident memory is its own VmHWM. Prints the median of
each and the median of the paired ratios pack / baseline. The archive was
just written, so the page cache is warm.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile

import numpy as np

# A child's own peak (its VmHWM), printed after whatever the child prints.
from convert import peak_rss


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=512)
    p.add_argument("--array-mib", type=int, default=32)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--zstd", action="store_true", help="pack with --zstd 1 (baseline too)")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        src, out = os.path.join(tmp, "a.npz"), os.path.join(tmp, "out.zark")
        rng = np.random.default_rng(0)
        count = args.array_mib << 18  # float32 values per array
        values = rng.normal(0, 0.02, count).astype(np.float32)
        np.savez(src, **{f"layers.{i}.weight": values
                         for i in range(max(1, args.size_mib // args.array_mib))})
        flags = ", '--zstd', '1'" if args.zstd else ""
        options = "compression='zstd'" if args.zstd else ""
        ours = f"""
            from zarkload.cli import main
            assert main(['pack', {src!r}, {out!r}{flags}]) == 0
        """
        baseline = f"""
            import numpy as np, zarkload
            with np.load({src!r}, allow_pickle=False) as z:
                arrays = {{k: z[k] for k in z.files}}
            zarkload.save(arrays, {out!r}, {options})
        """
        convert = f"""
            from zarkload.cli import main
            assert main(['convert', {src!r}, {out!r}{flags}]) == 0
        """
        print(f"archive: {os.path.getsize(src) / 2**20:.0f} MiB in arrays of {args.array_mib} "
              f"MiB, {'ZSTD 1' if args.zstd else 'raw'}; page cache warm; {args.rounds} paired "
              f"rounds")
        results: dict[str, list[int]] = {"pack": [], "baseline": [], "convert": []}
        for i in range(args.rounds):
            order = [("pack", ours), ("baseline", baseline), ("convert", convert)]
            for label, code in (order if i % 2 == 0 else order[::-1]):
                results[label].append(peak_rss(code))
        base = peak_rss("import zarkload.cli")
        print(f"  {'interpreter with zarkload.cli':<40} {base / 2**20:8.1f} MiB")
        for label, values in results.items():
            print(f"  {label:<40} {statistics.median(values) / 2**20:8.1f} MiB  "
                  f"(range {min(values) / 2**20:.1f}-{max(values) / 2**20:.1f})")
        ratios = [a / b for a, b in zip(results["pack"], results["baseline"])]
        print(f"  median paired ratio pack / baseline: {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    sys.exit(main())
