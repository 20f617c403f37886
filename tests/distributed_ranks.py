"""One rank of a gloo group that loads a model, and the runner that starts
the group: tests/test_torch_distributed.py and tests/test_s3_distributed.py
run their loads through it.

A rank is a fresh interpreter (`python distributed_ranks.py JOB RANK`): it
joins the group through a file:// rendezvous, loads as the job says, and
writes what it got to OUT/rankR.pkl: every tensor as (dtype, shape, bytes),
the bytes it read from storage while loading (`/proc/self/io` rchar for
files, zarkload's count of S3 response bytes for objects) and the error it
raised, if any (class name and message). A job with "cases" runs each of
them in turn in the one group and writes the list of their results; one with
"hostnames" ({rank: name}) runs those ranks under a host name of their own,
as ranks on other machines would be.
"""

from __future__ import annotations

import json
import os
import pickle
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

from conftest import with_sanitizer

KiB = 1 << 10


def model_arrays(big_rows: int = 1000, seed: int = 29) -> dict[str, Any]:
    """A small model with the shapes that matter: a tensor larger than a
    rank's share (cut between ranks), bf16, a scalar, an empty tensor, sizes
    that three ranks do not divide. Another `seed` gives other values in the
    same layout."""
    import ml_dtypes
    import numpy as np

    rng = np.random.default_rng(seed)
    return {
        "embed": rng.normal(0, 1, (300, 64)).astype(np.float32),
        "blocks.0.w": rng.normal(0, 1, (257, 96)).astype(ml_dtypes.bfloat16),
        "blocks.0.b": rng.normal(0, 1, (96,)).astype(np.float16),
        "blocks.1.w": rng.normal(0, 1, (131, 96)).astype(ml_dtypes.bfloat16),
        "big": np.sin(np.arange(big_rows * 1030) / 9.0).reshape(big_rows, 1030)
                 .astype(np.float32),
        "count": np.array(7, np.int64),
        "empty": np.zeros((0, 4), np.float32),
        "mask": rng.integers(0, 2, 33).astype(np.bool_),
    }


def save_models(root: Path, big_rows: int = 1000) -> dict[str, Path]:
    """name -> path: the model raw, compressed (zstd, crc32, chunked and
    single-frame tensors), and sharded over three containers (a directory)."""
    import zarkload
    from zarkload.loading.sharded import index_document

    arrays = model_arrays(big_rows)
    zarkload.save(arrays, root / "raw.zark")
    zarkload.save(arrays, root / "compressed.zark", compression="zstd", checksum="crc32",
                  chunk_size=64 * KiB)
    sharded = root / "sharded"
    sharded.mkdir()
    shards = {"m-1.zark": ["big"], "m-2.zark": ["embed", "blocks.0.w", "blocks.0.b"],
              "m-3.zark": ["blocks.1.w", "count", "empty", "mask"]}
    for shard, names in shards.items():
        zarkload.save({n: arrays[n] for n in names}, sharded / shard)
    doc = index_document(list(shards), {n: s for s, names in shards.items() for n in names})
    (sharded / "m.zark.index.json").write_text(json.dumps(doc))
    return {"raw": root / "raw.zark", "compressed": root / "compressed.zark",
            "sharded": sharded}


# Rows, columns and the last dimension, none of them divisible by three.
SPLIT = {"blocks.*.w": 0, "embed": 1, "big": -1}


def expected_parts(whole: dict[str, Any], split: dict[str, int], world: int,
                   rank: int) -> dict[str, Any]:
    """What rank `rank` of `world` holds of the single-process load `whole`
    (torch tensors) under `split`: torch.tensor_split's part of each tensor a
    pattern matches (the first one), the others whole."""
    import fnmatch

    import torch

    parts = {}
    for name, t in whole.items():
        dim = next((d for p, d in split.items() if fnmatch.fnmatchcase(name, p)), None)
        parts[name] = t if dim is None else torch.tensor_split(t, world, dim)[rank]
    return parts


def assert_no_errors(results: list[dict[str, Any]]) -> None:
    errors = [r["error"] for r in results if r["error"]]
    assert not errors, errors


def rchar() -> int:
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar in /proc/self/io")


def as_record(value: Any) -> tuple[str, tuple[int, ...], bytes]:
    """A loaded tensor as (dtype, shape, bytes), for torch tensors and NumPy arrays alike."""
    import numpy as np
    import torch

    if isinstance(value, torch.Tensor):
        flat = value.detach().cpu().contiguous().reshape(-1).view(torch.uint8)
        return str(value.dtype), tuple(value.shape), flat.numpy().tobytes()
    array = np.ascontiguousarray(value)
    return str(array.dtype), tuple(array.shape), array.tobytes()


def rank_main(job_path: str, rank: int) -> None:
    import datetime

    import torch.distributed as dist

    job = json.loads(Path(job_path).read_text())
    out = Path(job["out"]) / f"rank{rank}.pkl"
    dist.init_process_group("gloo", init_method=f"file://{job['init']}", rank=rank,
                            world_size=job["world"],
                            timeout=datetime.timedelta(seconds=job.get("timeout", 60)))
    group = dist.new_group(list(range(job["world"]))) if job.get("subgroup") else None
    if rank == job.get("absent_rank"):
        # Never joins the load: the others must give up after the group's timeout.
        time.sleep(job.get("timeout", 60) + 30)
        return
    if "cases" in job:  # a table of loads, one after another in this one group
        results: Any = [load_once(case, rank, group) for case in job["cases"]]
    else:
        results = load_once(job, rank, group)
    out.write_bytes(pickle.dumps(results))
    dist.destroy_process_group()


def load_once(job: dict[str, Any], rank: int, group: Any) -> dict[str, Any]:
    """One load as `job` says, on rank `rank` of `group` (the world when None)."""
    import torch.distributed as dist

    import zarkload
    import zarkload.sources.s3
    import zarkload.torch

    path = job["paths"][rank] if "paths" in job else job["path"]
    options = {"storage_options": job["storage_options"]} if job.get("storage_options") else {}
    split = job.get("split")
    result: dict[str, Any] = {"tensors": {}, "error": None}
    before, received = rchar(), zarkload.sources.s3.bytes_received()
    try:
        if job["call"] == "torch":
            loaded = zarkload.torch.load_file(path, process_group=group or dist.group.WORLD,
                                              split=split, **options)
        elif job["call"] == "open":
            with zarkload.open(path, **options) as f:
                loaded = f.load(process_group=group or dist.group.WORLD, split=split)
        else:
            loaded = zarkload.load(path, job.get("names"),
                                   process_group=group or dist.group.WORLD, split=split,
                                   **options)
        result["tensors"] = {name: as_record(v) for name, v in loaded.items()}
    except Exception as e:
        result["error"] = (type(e).__name__, str(e), [c.__name__ for c in type(e).__mro__])
    result["rchar"] = rchar() - before
    result["s3_bytes"] = zarkload.sources.s3.bytes_received() - received
    return result


def run_ranks(tmp: Path, world: int, *, wait: float = 90, **job: Any) -> list[dict[str, Any]]:
    """Runs one load on `world` ranks; the result of each rank, in rank order.

    Fails (and kills the ranks) when they have not all ended within `wait`
    seconds, so a rank left waiting in a collective shows as a failure, not
    a hung test run.
    """
    tmp.mkdir(parents=True, exist_ok=True)
    init = tmp / "rendezvous"
    init.unlink(missing_ok=True)
    job.update(world=world, init=str(init), out=str(tmp))
    job_path = tmp / "job.json"
    job_path.write_text(json.dumps(job))
    env = with_sanitizer(dict(os.environ, OMP_NUM_THREADS="1"))
    logs = [open(tmp / f"rank{r}.log", "wb") for r in range(world)]
    hosts = job.get("hostnames", {})
    ranks = [subprocess.Popen(_on_host(hosts.get(str(r)), [sys.executable, __file__,
                                                           str(job_path), str(r)]),
                              env=env, stdout=logs[r], stderr=subprocess.STDOUT)
             for r in range(world)]
    deadline = time.monotonic() + wait
    try:
        for r, p in enumerate(ranks):
            if r != job.get("absent_rank"):
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the ranks did not end within {wait} s") from None
    finally:
        for p in ranks:
            if p.poll() is None:
                p.kill()
                p.wait()
        for log in logs:
            log.close()
    results: list[dict[str, Any]] = []
    for r, p in enumerate(ranks):
        if r == job.get("absent_rank"):
            results.append({})
            continue
        out = tmp / f"rank{r}.pkl"
        assert out.exists(), \
            f"rank {r} ended with {p.returncode}: {(tmp / f'rank{r}.log').read_text()}"
        results.append(pickle.loads(out.read_bytes()))
    return results


def _on_host(hostname: str | None, command: list[str]) -> list[str]:
    """`command`, run under host name `hostname` (a UTS namespace of its
    own, as a rank on another machine sees it) when one is given."""
    if hostname is None:
        return command
    return ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname, *command]


def can_rename_host() -> bool:
    """Whether this machine lets a process take a host name of its own."""
    try:
        done = subprocess.run(_on_host("zarkload-probe", ["hostname"]), capture_output=True,
                              text=True, timeout=30)
    except OSError:
        return False
    return done.returncode == 0 and done.stdout.strip() == "zarkload-probe"


if __name__ == "__main__":
    rank_main(sys.argv[1], int(sys.argv[2]))
