"""Distributed loads over a gloo group against every rank loading the whole model.

For N = 1, 2, 3 ranks (processes on this machine, a gloo group through a
file:// rendezvous), the same model is loaded two ways, alternately, pair by
pair:

  group     zarkload.torch.load_file(path, process_group=WORLD): each rank
            reads a share from storage, broadcasts carry it to the others
  baseline  zarkload.torch.load_file(path) on every rank at once: each reads
            the whole model itself

Every rank starts both loads together after a barrier; a load's wall time is
that of its slowest rank. For each side: the median wall time, the bytes each
rank read from storage (`/proc/self/io` rchar for a file, the bytes of S3
responses for an s3:// object) and their total; the ratio quoted is the median
of baseline/group per pair (> 1: the group load is faster). The model is raw
bf16 (bench/peers.py's decoder shapes), 256 MiB by default; `--size-mib 1024`
for the 1 GiB model. The file is in the page cache unless --cold is given
(each load then starts with the file dropped from it).

With --s3 s3://bucket/prefix the model is also uploaded there and both sides
load it from the object (the AWS_* environment names the endpoint and keys).

Usage: python bench/distributed.py [--size-mib N] [--pairs N] [--ranks 1,2,3]
                                   [--cold] [--s3 URL] [--dir DIR]
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def rchar() -> int:
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def worker(job: dict, rank: int) -> None:
    """One rank: `pairs` pairs of (group load, baseline load), alternating which
    goes first; rank 0 prints the gathered figures as one JSON line."""
    import torch.distributed as dist

    import zarkload.sources.s3
    import zarkload.torch as zt
    from _disk import drop_from_cache

    dist.init_process_group("gloo", init_method=f"file://{job['init']}", rank=rank,
                            world_size=job["world"], timeout=datetime.timedelta(minutes=10))
    location = job["location"]

    def timed(group: bool) -> tuple[float, int]:
        if job["cold"] and rank == 0 and not location.startswith("s3://"):
            drop_from_cache(location)
        dist.barrier()
        before = rchar() if not location.startswith("s3://") else zarkload.sources.s3.bytes_received()
        start = time.perf_counter()
        tensors = zt.load_file(location, process_group=dist.group.WORLD if group else None)
        took = time.perf_counter() - start
        after = rchar() if not location.startswith("s3://") else zarkload.sources.s3.bytes_received()
        del tensors
        return took, after - before

    runs: list[dict[str, tuple[float, int]]] = []
    for i in range(job["pairs"]):
        order = (True, False) if i % 2 == 0 else (False, True)
        runs.append({("group" if g else "baseline"): timed(g) for g in order})
    gathered: list = [None] * job["world"]
    dist.all_gather_object(gathered, runs)
    if rank == 0:
        print(json.dumps(gathered), flush=True)
    dist.destroy_process_group()


def run_group(location: str, world: int, pairs: int, cold: bool, scratch: str) -> list:
    """Figures of every rank: [rank][pair][side] = (seconds, bytes read)."""
    init = os.path.join(scratch, f"rendezvous-{world}")
    if os.path.exists(init):
        os.unlink(init)
    job = json.dumps({"init": init, "world": world, "location": location, "pairs": pairs,
                      "cold": cold})
    env = dict(os.environ, OMP_NUM_THREADS="1")
    ranks = [subprocess.Popen([sys.executable, __file__, "--worker", job, str(r)], env=env,
                              stdout=subprocess.PIPE, text=True) for r in range(world)]
    outputs = [p.communicate()[0] for p in ranks]
    if any(p.returncode for p in ranks):
        raise SystemExit(f"a rank failed: {[p.returncode for p in ranks]}")
    return json.loads(outputs[0].strip().splitlines()[-1])


def report(world: int, figures: list, where: str) -> None:
    pairs = len(figures[0])
    wall = {side: [max(figures[r][i][side][0] for r in range(world)) for i in range(pairs)]
            for side in ("group", "baseline")}
    read = {side: [statistics.median(figures[r][i][side][1] for i in range(pairs))
                   for r in range(world)] for side in ("group", "baseline")}
    ratio = statistics.median(b / g for g, b in zip(wall["group"], wall["baseline"]))
    for side in ("group", "baseline"):
        per_rank = " ".join(f"{b / MIB:.1f}" for b in read[side])
        print(f"  {where:<6} N={world}  {side:<9} {statistics.median(wall[side]):8.3f} s   "
              f"read per rank MiB [{per_rank}]  total {sum(read[side]) / MIB:.1f} MiB",
              flush=True)
    print(f"  {where:<6} N={world}  ratio wall baseline/group {ratio:.2f}   "
          f"bytes read baseline/group "
          f"{sum(read['baseline']) / max(1, sum(read['group'])):.2f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--ranks", default="1,2,3")
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--s3", default=None, help="s3://bucket/prefix to load from as well")
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR"))
    args = parser.parse_args()

    import torch

    import zarkload.torch as zt
    from peers import model_tensors

    with tempfile.TemporaryDirectory(dir=args.dir) as scratch:
        path = os.path.join(scratch, "model.zark")
        tensors = {n: torch.from_numpy(a).to(torch.bfloat16)
                   for n, a in model_tensors(args.size_mib).items()}
        zt.save_file(tensors, path)
        locations = [("file", path)]
        if args.s3:
            url = args.s3.rstrip("/") + "/bench-distributed.zark"
            zt.save_file(tensors, url)
            locations.append(("s3", url))
        del tensors
        size = os.path.getsize(path)
        print(f"model: {size / MIB:.1f} MiB raw bf16, {args.pairs} pairs per row, "
              f"page cache {'dropped before each load' if args.cold else 'warm'}", flush=True)
        for where, location in locations:
            for world in (int(n) for n in args.ranks.split(",")):
                report(world, run_group(location, world, args.pairs, args.cold, scratch), where)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(json.loads(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
