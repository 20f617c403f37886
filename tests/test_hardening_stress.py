"""Stress: several Python threads, the GIL-release switch on, each driving its
own readers and decoders over the same files at once for a bounded time;
every byte that lands is checked.

Runs in a fresh interpreter over the host substitutes (no GPU runtime is
loaded), so readers and decoders deliver into host memory that Python reads
back. `make test-tsan` runs this file under ThreadSanitizer too.
"""

from __future__ import annotations

from conftest import clean_env, run_json

SECONDS = 3.0

STRESS = r"""
import ctypes, hashlib, json, os, random, struct, sys, tempfile, threading, time, zlib
import zarkload.cpp as zc

assert zc.get_gil_release()
DEADLINE = time.monotonic() + SECONDS
MIB = 1 << 20
work = tempfile.mkdtemp()
rng = random.Random(5)
data = rng.randbytes(MIB) + bytes(range(256)) * 1024       # noise, then compressible
path = os.path.join(work, "data.bin")
with open(path, "wb") as f:
    f.write(data)

# An encoded payload file and a container over it.
pieces = [(0, 65536), (MIB, 131072), (MIB + 131072, 65536), (4096, 12288)]
tensors = [dict(name=f"t{i}", logical_dtype="U8", shape=[n], logical_nbytes=n, stored_nbytes=n,
                src_filename=path, src_offset=o) for i, (o, n) in enumerate(pieces)]
encoded = os.path.join(work, "enc.bin")
records = zc.encode_file_tensors(encoded, tensors, 1, 3, 1.0)
stored_bytes = open(encoded, "rb").read()
for r in records:
    s = stored_bytes[r["src_offset"]:r["src_offset"] + r["stored_nbytes"]]
    r["checksum_type"], r["checksum"] = 2, hashlib.sha256(s).digest()
container = os.path.join(work, "model.zark")
zc.write_file(container, records, {"general.alignment": 64}, 64)

# A ZARKKV file with plain, shuffled and checksummed entries.
def shuffle(b, w):
    return b"".join(b[i::w] for i in range(w))
kv_logical = [data[i * 4096:(i + 1) * 4096] for i in range(4)]
kv_path = os.path.join(work, "cache.zkv")
zc.write_kv_file(kv_path, [
    {"name": f"e{i}", "logical_dtype": "U32", "shape": [1024], "checksum_type": i % 3,
     "data": shuffle(b, 4) if i % 2 else b, "flags": 2 if i % 2 else 0,
     "shuffle_elem_size": 4 if i % 2 else 0} for i, b in enumerate(kv_logical)], {}, 32)

def expected_tensor(i):
    o, n = pieces[i]
    return data[o:o + n]

failures, counts, lock = [], {}, threading.Lock()

def worker(kind, seed, body):
    r = random.Random(seed)
    done = 0
    try:
        while time.monotonic() < DEADLINE:
            body(r)
            done += 1
    except BaseException as e:
        with lock:
            failures.append(f"{kind}: {type(e).__name__}: {e}")
    with lock:
        counts[kind] = counts.get(kind, 0) + done

def reader_body(use_mmap):
    fd = os.open(path, os.O_RDONLY)
    reader = zc.nogds_file_reader(use_mmap, 256, 3, False, -1)
    size = 3 * 256 * 1024
    dst_buffer = ctypes.create_string_buffer(size)
    dst = zc.gds_device_buffer(ctypes.addressof(dst_buffer), size, False)
    def body(r):
        reads = []
        for slot in range(3):
            length = r.randrange(1, 200_000)
            offset = r.randrange(0, len(data) - length)
            reads.append((reader.submit_read(fd, dst, offset, length, slot * 256 * 1024),
                          offset, length, slot))
        for id_, offset, length, slot in reads:
            got = reader.wait_read(id_)
            assert got == ctypes.addressof(dst_buffer) + slot * 256 * 1024, got
            # Only this read's range: the other slots may still be landing.
            assert ctypes.string_at(got, length) == data[offset:offset + length]
    return body, lambda: os.close(fd)

def gds_body():
    handle = zc.gds_file_handle(path, False, False)
    reader = zc.gds_file_reader(2, False, -1)
    dst_buffer = ctypes.create_string_buffer(2 * 131072)
    dst = zc.gds_device_buffer(ctypes.addressof(dst_buffer), 2 * 131072, False)
    def body(r):
        reads = []
        for slot in range(2):
            length = r.randrange(1, 131072)
            offset = r.randrange(0, len(data) - length)
            reads.append((reader.submit_read(handle, dst, offset, length, slot * 131072,
                                             len(data)), offset, length, slot))
        for id_, offset, length, slot in reads:
            assert reader.wait_read(id_) == length
            landed = ctypes.string_at(ctypes.addressof(dst_buffer) + slot * 131072, length)
            assert landed == data[offset:offset + length]
    return body, lambda: None

def decode_body():
    fd = os.open(container, os.O_RDONLY)
    parsed = zc.parse_metadata_fd(fd, container, os.path.getsize(container))
    base = parsed["header_length"]
    def body(r):
        i = r.randrange(len(parsed["tensor_records"]))
        t = parsed["tensor_records"][i]
        out = ctypes.create_string_buffer(t[5])
        zc.decode_payload_fd(fd, container, t[0], base + t[4], t[6], t[5], t[7], t[8], t[9],
                             t[10], t[11], ctypes.addressof(out), False)
        assert out.raw == expected_tensor(i)
    return body, lambda: os.close(fd)

def chunks_body():
    fd = os.open(encoded, os.O_RDONLY)
    chosen = records[:3]
    chunks, logical_offset = [], 0
    for i, rec in enumerate(chosen):
        chunks.append(dict(tensor_id=0, chunk_id=i, logical_offset=logical_offset,
                           logical_size=rec["logical_nbytes"], payload_offset=rec["src_offset"],
                           stored_size=rec["stored_nbytes"], codec=rec["compression_codec"],
                           flags=rec["tensor_flags"], checksum_type=2, checksum=rec["checksum"]))
        logical_offset += rec["logical_nbytes"]
    expected = b"".join(expected_tensor(i) for i in range(3))
    def body(r):
        out = ctypes.create_string_buffer(len(expected))
        zc.decode_chunks_fd(fd, encoded, "c", 0, chunks, len(expected), 0,
                            ctypes.addressof(out), False)
        assert out.raw == expected
    return body, lambda: os.close(fd)

def kv_body():
    fd = os.open(kv_path, os.O_RDONLY)
    parsed = zc.parse_kv_fd(fd, kv_path, os.path.getsize(kv_path))
    def body(r):
        i = r.randrange(len(parsed["entries"]))
        e = parsed["entries"][i]
        out = ctypes.create_string_buffer(e["logical_nbytes"])
        zc.decode_kv_entry_fd(fd, kv_path, e["name"], parsed["payload_offset"] + e["payload_offset"],
                              e["stored_nbytes"], e["logical_nbytes"], e["flags"], e["codec"],
                              e["shuffle_elem_size"], e["checksum_type"], e["checksum"],
                              ctypes.addressof(out), False)
        assert out.raw == kv_logical[i]
    return body, lambda: os.close(fd)

fds_before = len(os.listdir("/proc/self/fd"))
setups = {"nogds-pread": lambda: reader_body(False), "nogds-mmap": lambda: reader_body(True),
          "gds": gds_body, "decode": decode_body, "chunks": chunks_body, "kv": kv_body}
threads, closers = [], []
for n, (kind, setup) in enumerate(list(setups.items()) * 2):
    body, close = setup()
    closers.append(close)
    threads.append(threading.Thread(target=worker, args=(kind, n, body)))
for t in threads:
    t.start()
for t in threads:
    t.join()
for close in closers:
    close()
del body, threads  # the last readers go, joining their workers
import gc
gc.collect()
print(json.dumps({"counts": counts, "failures": failures[:10],
                  "fds_left": len(os.listdir("/proc/self/fd")) - fds_before,
                  "bounce": zc.get_cpp_metrics().bounce_buffer_bytes}))
"""


def test_threads_drive_their_own_readers_and_decoders_at_once():
    code = STRESS.replace("SECONDS", repr(SECONDS))
    report, _ = run_json(code, env=clean_env(ZARKLOAD_ENABLE_GIL_RELEASE="1"), timeout=300)
    assert report["failures"] == []
    assert set(report["counts"]) == {"nogds-pread", "nogds-mmap", "gds", "decode", "chunks", "kv"}
    assert all(n > 0 for n in report["counts"].values()), report["counts"]
    assert report["fds_left"] == 0 and report["bounce"] == 0
