"""Loading a model from S3: streamed, against download-then-load and a
single-stream GET.

Three ways to get the same container from the same server into arrays, in
alternating rounds:

- stream:   zarkload.load("s3://...") - concurrent ranged GETs straight into
            the arrays (raw tensors) or into buffers the decoders consume;
- download: the same client and the same concurrent ranged GETs write the
            object to a local file, then zarkload.load(file) reads it (page
            cache warm: the file was just written);
- single:   one GET streams the whole object to a local file, then
            zarkload.load(file).

The table gives median seconds and the median of paired ratios (the other
way's time over the stream's; above 1 means streaming is faster).

With --memory, each way also runs in a fresh process that reports its peak
resident memory (VmHWM: ru_maxrss would carry over the forking parent's)
above what it held just before the call, over the model's size. With --shards N, a model of N containers (one small
tensor each) is put in the bucket and opened by its index's URL in a fresh
process: the seconds and the resident memory the open adds.

Saving is compared the same way: zarkload.save("s3://...") uploading parts
while it writes, against zarkload.save to a local file followed by boto3's
managed upload_file with the same part size and concurrency. Run it
against a server, e.g.

    scripts/ceph-s3 run -- .venv/bin/python bench/s3.py

(it takes the endpoint and keys from the AWS_* variables); without
ZARKLOAD_S3_TEST_SERVER=1 it says so and exits.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np

import zarkload
from zarkload.sources import s3 as _s3

MiB = 1 << 20


def model(total_mib: int, kind: str) -> dict[str, np.ndarray]:
    """Tensors of about total_mib MiB: 16 MiB weight matrices plus small ones."""
    rng = np.random.default_rng(7)
    tensors, left, i = {}, total_mib * MiB, 0
    while left > 0:
        n = min(16 * MiB, left) // 2
        if kind == "raw":
            tensors[f"layer{i}.weight"] = rng.integers(0, 1 << 16, n, dtype=np.uint16)
        else:
            # Weights with a compressible spread, like bf16 checkpoints.
            tensors[f"layer{i}.weight"] = (rng.standard_normal(n) * 0.02).astype(np.float16)
        tensors[f"layer{i}.bias"] = np.zeros(256, np.float32)
        left -= 2 * n
        i += 1
    return tensors


def single_stream_download(url: str, path: str) -> None:
    source = _s3.S3Client(url, _s3.S3Options.resolve(None))
    body = source._client.get_object(Bucket=source.bucket, Key=source.key)["Body"]
    with open(path, "wb") as out:
        shutil.copyfileobj(body, out, 8 * MiB)


# Runs one way in a fresh process: the seconds it took and its peak resident
# memory above the resident memory just before it started.
CHILD = """
import json, resource, sys, time
import zarkload
from zarkload.sources import s3 as _s3
way, url, local, storage = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
def peak_rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
zarkload.open(url, storage_options=storage).close()  # the client is built, modules loaded
base = rss()
t0 = time.perf_counter()
if way == "stream":
    arrays = zarkload.load(url, storage_options=storage)
else:
    _s3.download(url, local, storage_options=storage)
    arrays = zarkload.load(local)
seconds = time.perf_counter() - t0
peak = peak_rss()
print(json.dumps({"seconds": seconds, "extra": peak - base,
                  "model": sum(a.nbytes for a in arrays.values())}))
"""


def peak_memory(url: str, local: str, storage: dict, ways: list[str], rounds: int) -> None:
    import json
    import subprocess

    rows: dict[str, list[dict]] = {w: [] for w in ways}
    for r in range(rounds):
        for way in (ways if r % 2 == 0 else list(reversed(ways))):
            done = subprocess.run([sys.executable, "-c", CHILD, way, url, local,
                                   json.dumps(storage)], capture_output=True, text=True,
                                  check=True)
            rows[way].append(json.loads(done.stdout))
            if os.path.exists(local):
                os.unlink(local)
    for way, runs in rows.items():
        extra = statistics.median(r["extra"] for r in runs)
        model = runs[0]["model"]
        print(f"  peak memory, {way:8s}: {extra / model:5.2f} x the model "
              f"({model / MiB:.0f} MiB model, {extra / MiB:.0f} MiB peak above the start)")
    sys.stdout.flush()


SHARDS_CHILD = """
import json, sys, time
import boto3, zarkload, zarkload.sources.s3
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
base = rss()  # modules loaded; the client is built by the open measured
t0 = time.perf_counter()
f = zarkload.open(sys.argv[1])
print(json.dumps({"seconds": time.perf_counter() - t0, "rss": rss() - base,
                  "containers": len(f.shards)}))
"""


def open_shards(s3, bucket: str, count: int, rounds: int, work: str) -> None:
    import json
    import subprocess

    names = [f"model-{i + 1:05d}-of-{count:05d}.zark" for i in range(count)]
    weight_map = {}
    for i, name in enumerate(names):
        path = os.path.join(work, name)
        zarkload.save({f"layer{i}.weight": np.full(1024, i, np.float32)}, path)
        s3.upload_file(path, bucket, f"shards/{name}")
        os.unlink(path)
        weight_map[f"layer{i}.weight"] = name
    index = {"format": "zarkload-shards", "version": 1, "shards": names,
             "weight_map": weight_map}
    s3.put_object(Bucket=bucket, Key="shards/model.zark.index.json",
                  Body=json.dumps(index).encode())
    url = f"s3://{bucket}/shards/model.zark.index.json"
    runs = []
    for _ in range(rounds):
        done = subprocess.run([sys.executable, "-c", SHARDS_CHILD, url],
                              capture_output=True, text=True, check=True)
        runs.append(json.loads(done.stdout))
    print(f"open of a {count}-container model: median {statistics.median(r['seconds'] for r in runs):.2f} s, "
          f"{statistics.median(r['rss'] for r in runs) / MiB:.0f} MiB resident added "
          f"({rounds} runs, each in a fresh process)")
    for name in names:
        s3.delete_object(Bucket=bucket, Key=f"shards/{name}")
    s3.delete_object(Bucket=bucket, Key="shards/model.zark.index.json")
    sys.stdout.flush()


def compare_saves(s3, bucket, kind, tensors, save_opts, storage, options, local, args) -> None:
    from boto3.s3.transfer import TransferConfig

    transfer = TransferConfig(multipart_threshold=options.part_size,
                              multipart_chunksize=options.part_size,
                              max_concurrency=options.concurrency)
    url = f"s3://{bucket}/saved-{kind}.zark"

    def streamed():
        zarkload.save(tensors, url, storage_options=storage, **save_opts)

    def then_upload():
        zarkload.save(tensors, local, **save_opts)
        s3.upload_file(local, bucket, f"saved-{kind}.zark", Config=transfer)
        os.unlink(local)

    ways = {"save stream": streamed, "save+upload": then_upload}
    times: dict[str, list[float]] = {w: [] for w in ways}
    for r in range(args.rounds):
        for name in (list(ways) if r % 2 == 0 else list(reversed(ways))):
            t0 = time.perf_counter()
            ways[name]()
            times[name].append(time.perf_counter() - t0)
    for name, ts in times.items():
        ratio = statistics.median(t / s for t, s in zip(ts, times["save stream"]))
        med = statistics.median(ts)
        print(f"{kind:14s} {name:12s} {med:7.3f} {args.mib / med:7.0f} {ratio:21.2f}")
    sys.stdout.flush()
    s3.delete_object(Bucket=bucket, Key=f"saved-{kind}.zark")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=512, help="model size")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--kinds", default="raw,zstd+crc32")
    ap.add_argument("--part-mib", type=int, help="storage option part_size, in MiB")
    ap.add_argument("--concurrency", type=int, help="storage option concurrency")
    ap.add_argument("--ways", default="stream,download,single")
    ap.add_argument("--saves", action=argparse.BooleanOptionalAction, default=True,
                    help="also compare streamed saves with save-then-upload")
    ap.add_argument("--memory", action=argparse.BooleanOptionalAction, default=True,
                    help="also measure each way's peak memory, in fresh processes")
    ap.add_argument("--shards", type=int, default=64,
                    help="containers of the model whose open is measured (0: none)")
    args = ap.parse_args()
    if os.environ.get("ZARKLOAD_S3_TEST_SERVER") != "1":
        print("bench/s3.py: no S3 server; run it under scripts/ceph-s3 run -- ...")
        return 0
    import boto3
    import botocore.config
    s3 = boto3.client("s3", endpoint_url=os.environ["AWS_ENDPOINT_URL"],
                      config=botocore.config.Config(s3={"addressing_style": "path"}))
    bucket = f"bench-{uuid.uuid4().hex[:12]}"
    s3.create_bucket(Bucket=bucket)
    work = tempfile.mkdtemp(prefix="zarkload-bench-s3-")
    storage = {}
    if args.part_mib:
        storage["part_size"] = args.part_mib * MiB
    if args.concurrency:
        storage["concurrency"] = args.concurrency
    options = _s3.S3Options.resolve(storage)
    print(f"{args.mib} MiB models, {args.rounds} alternating rounds, S3 server on loopback; "
          f"{options.concurrency} GETs of {options.part_size >> 20} MiB in flight; "
          f"local files in the page cache (warm)")
    print(f"{'model':14s} {'way':10s} {'median s':>9s} {'MiB/s':>7s} {'ratio (way / stream)':>21s}")
    try:
        if args.shards:
            open_shards(s3, bucket, args.shards, args.rounds, work)
        for kind in args.kinds.split(","):
            tensors = model(args.mib, "raw" if kind == "raw" else "zstd")
            save_opts = {} if kind == "raw" else {"compression": "zstd", "checksum": "crc32"}
            url = f"s3://{bucket}/{kind}.zark"
            zarkload.save(tensors, url, **save_opts)
            local = os.path.join(work, "copy.zark")

            def stream():
                return zarkload.load(url, storage_options=storage)

            def download():
                _s3.download(url, local, storage_options=storage)
                return zarkload.load(local)

            def single():
                single_stream_download(url, local)
                return zarkload.load(local)

            ways = {"stream": stream, "download": download, "single": single}
            ways = {w: ways[w] for w in args.ways.split(",")}
            times: dict[str, list[float]] = {w: [] for w in ways}
            for r in range(args.rounds):
                order = list(ways) if r % 2 == 0 else list(reversed(ways))
                for name in order:
                    if os.path.exists(local):
                        os.unlink(local)
                    t0 = time.perf_counter()
                    loaded = ways[name]()
                    times[name].append(time.perf_counter() - t0)
                    assert all(np.array_equal(loaded[k], v) for k, v in tensors.items()), name
                    del loaded
            for name, ts in times.items():
                ratio = statistics.median(t / s for t, s in zip(ts, times.get("stream", ts)))
                med = statistics.median(ts)
                print(f"{kind:14s} {name:10s} {med:9.3f} {args.mib / med:7.0f} {ratio:21.2f}")
            sys.stdout.flush()
            if args.memory:
                peak_memory(url, local, storage,
                            [w for w in ("stream", "download") if w in ways], args.rounds)
            s3.delete_object(Bucket=bucket, Key=f"{kind}.zark")
            if args.saves:
                compare_saves(s3, bucket, kind, tensors, save_opts, storage, options, local,
                              args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        s3.delete_bucket(Bucket=bucket)
    return 0


if __name__ == "__main__":
    sys.exit(main())
