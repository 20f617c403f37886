"""Which S3 client fetches an object into memory fastest: boto3 or obstore.

Both fetch the same object from the same server as concurrent ranged GETs
into one preallocated buffer (what a streaming load needs), in alternating
rounds; the table gives medians and the median of paired ratios against
boto3 reading each response straight into the buffer.

Needs a server: run under `scripts/ceph-s3 run -- .venv/bin/python
bench/s3_clients.py` (it takes the endpoint and keys from the AWS_*
variables, and says so and exits without ZARKLOAD_S3_TEST_SERVER=1) and
`pip install obstore` (the package's "bench" extra).
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import os
import statistics
import time
import uuid

import numpy as np

MiB = 1 << 20


def boto3_client(concurrency: int):
    import boto3
    import botocore.config

    return boto3.client(
        "s3", endpoint_url=os.environ["AWS_ENDPOINT_URL"],
        region_name=os.environ.get("AWS_REGION", "us-east-1"),
        config=botocore.config.Config(s3={"addressing_style": "path"},
                                      max_pool_connections=concurrency * 2,
                                      request_checksum_calculation="when_required",
                                      response_checksum_validation="when_required"))


def obstore_store(bucket: str):
    from obstore.store import S3Store

    return S3Store(bucket, endpoint=os.environ["AWS_ENDPOINT_URL"],
                   region=os.environ.get("AWS_REGION", "us-east-1"),
                   access_key_id=os.environ["AWS_ACCESS_KEY_ID"],
                   secret_access_key=os.environ["AWS_SECRET_ACCESS_KEY"],
                   virtual_hosted_style_request=False, client_options={"allow_http": True})


def parts(size: int, part: int) -> list[tuple[int, int]]:
    return [(s, min(s + part, size)) for s in range(0, size, part)]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--part-mib", type=int, default=8)
    ap.add_argument("--concurrency", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    if os.environ.get("ZARKLOAD_S3_TEST_SERVER") != "1":
        print("bench/s3_clients.py: no S3 server; run it under scripts/ceph-s3 run -- ...")
        return
    try:
        import obstore
    except ImportError:
        print("bench/s3_clients.py: needs obstore (pip install obstore)")
        return

    size, part = args.mib * MiB, args.part_mib * MiB
    s3 = boto3_client(args.concurrency)
    bucket = f"bench-{uuid.uuid4().hex[:12]}"
    s3.create_bucket(Bucket=bucket)
    key = "blob"
    data = np.random.default_rng(1).integers(0, 256, size, dtype=np.uint8)
    s3.upload_fileobj(__import__("io").BytesIO(data.tobytes()), bucket, key)
    store = obstore_store(bucket)
    ranges = parts(size, part)
    pool = concurrent.futures.ThreadPoolExecutor(args.concurrency)
    out = np.empty(size, dtype=np.uint8)
    view = memoryview(out)

    def boto3_readinto():
        def one(r):
            s, e = r
            body = s3.get_object(Bucket=bucket, Key=key, Range=f"bytes={s}-{e - 1}")["Body"]
            got = s
            while got < e:
                got += body._raw_stream.readinto(view[got:e])
            body.close()
        list(pool.map(one, ranges))

    def boto3_read():
        def one(r):
            s, e = r
            b = s3.get_object(Bucket=bucket, Key=key, Range=f"bytes={s}-{e - 1}")["Body"].read()
            view[s:e] = b
        list(pool.map(one, ranges))

    def obstore_threads():
        def one(r):
            s, e = r
            view[s:e] = memoryview(obstore.get_range(store, key, start=s, end=e))
        list(pool.map(one, ranges))

    def obstore_get_ranges():
        got = obstore.get_ranges(store, key, starts=[s for s, _ in ranges],
                                 ends=[e for _, e in ranges])
        for (s, e), b in zip(ranges, got):
            view[s:e] = memoryview(b)

    def obstore_async():
        async def run():
            sem = asyncio.Semaphore(args.concurrency)

            async def one(s, e):
                async with sem:
                    b = await obstore.get_range_async(store, key, start=s, end=e)
                view[s:e] = memoryview(b)
            await asyncio.gather(*(one(s, e) for s, e in ranges))
        asyncio.run(run())

    ways = {"boto3 readinto": boto3_readinto, "boto3 read+copy": boto3_read,
            "obstore get_range x threads": obstore_threads,
            "obstore get_ranges": obstore_get_ranges, "obstore async": obstore_async}
    times: dict[str, list[float]] = {w: [] for w in ways}
    for _ in range(args.rounds):
        for name, fn in ways.items():
            out[:] = 0
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
            assert np.array_equal(out, data), name
    base = times["boto3 readinto"]
    print(f"{args.mib} MiB object, {args.part_mib} MiB parts, {args.concurrency} in flight, "
          f"{args.rounds} alternating rounds (server on loopback)")
    print(f"{'client':30s} {'median s':>9s} {'MiB/s':>8s} {'ratio vs boto3 readinto':>24s}")
    for name, ts in times.items():
        ratio = statistics.median(b / t for b, t in zip(base, ts))
        print(f"{name:30s} {statistics.median(ts):9.3f} {args.mib / statistics.median(ts):8.0f} "
              f"{ratio:24.2f}")
    s3.delete_object(Bucket=bucket, Key=key)
    s3.delete_bucket(Bucket=bucket)


if __name__ == "__main__":
    main()
