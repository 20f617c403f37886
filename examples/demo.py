"""zarkload in one page: write a small model into a ZARK container and load it back.

1. Make a few sample tensors of different dtypes, some of them compressible.
2. encode_file_tensors: store each tensor raw, or as a ZSTD frame where that pays.
3. write_file: assemble the container; append_footer_overlay_file: add metadata later.
4. parse_metadata_fd: read the container's description.
5. Load every tensor into host memory from cpu_malloc (raw ones with a reader,
   compressed or chunked ones with the decoders) and check it against its source.
"""

from __future__ import annotations

import ctypes
import os
import tempfile
import time
from collections import namedtuple

import zarkload.cpp as zc

ZSTD = 1
ZSTD_LEVEL = 3
MIN_RATIO = 0.9     # keep a frame only if it saves at least 10 %
ALIGNMENT = 64

# The parser describes each tensor by a 14-element tuple, and each chunk by a
# 10-element tuple; these names make them readable.
Record = namedtuple("Record", "name id dtype shape payload_offset logical_nbytes stored_nbytes "
                              "tensor_flags codec shuffle_elem_size checksum_type checksum "
                              "storage_format chunks")
CHUNK_KEYS = ("tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset",
              "stored_size", "codec", "flags", "checksum_type", "checksum")


def low_entropy(n: int, levels: int) -> bytes:
    """Random bytes drawn from `levels` values, like quantised weights."""
    table = bytes(i % levels for i in range(256))
    return os.urandom(n).translate(table)


def sample_tensors() -> list[tuple[str, str, list[int], bytes]]:
    return [
        ("tok_embeddings.weight", "BF16", [8192, 512], low_entropy(8 << 20, 16)),
        ("layers.0.attention.wq", "F32", [1024, 1024], os.urandom(4 << 20)),
        ("layers.0.feed_forward.w1", "F16", [2048, 1024], low_entropy(4 << 20, 64)),
        ("layers.0.attention_norm.weight", "F32", [1024], b"\x00\x00\x80\x3f" * 1024),
        ("layers.0.feed_forward.w2.q4", "F4", [1023, 1025], os.urandom((1023 * 1025 + 1) // 2)),
        ("output.scales", "F8_E4M3", [4096, 256], os.urandom(1 << 20)),
        ("rope.theta", "F64", [], b"\x00\x00\x00\x00\x00\x88\xc3\x40"),
        ("kv_mask", "BOOL", [0], b""),
    ]


def write_container(workdir: str, samples) -> str:
    """Sources → encoded payload file → container with a footer overlay."""
    source = os.path.join(workdir, "source.bin")
    records, offset = [], 0
    with open(source, "wb") as f:
        for name, dtype, shape, data in samples:
            f.write(data)
            records.append(dict(name=name, logical_dtype=dtype, shape=shape,
                                logical_nbytes=len(data), stored_nbytes=len(data),
                                src_filename=source, src_offset=offset))
            offset += len(data)
    payload = os.path.join(workdir, "payload.bin")
    encoded = zc.encode_file_tensors(payload, records, ZSTD, ZSTD_LEVEL, MIN_RATIO)

    path = os.path.join(workdir, "model.zark")
    metadata = {"general.alignment": ALIGNMENT, "general.name": "demo"}
    zc.write_file(path, encoded, metadata, ALIGNMENT)
    zc.append_footer_overlay_file(path, {"general.revision": "2"}, 1)
    return path


def make_raw_reader():
    """The threaded fallback reader for uncompressed tensors, or None in a
    build without it, where the decoder reads them instead. (Once every build
    has the reader, the None branches here and in load_raw can go.)"""
    if not hasattr(zc, "nogds_file_reader"):
        return None
    return zc.nogds_file_reader(False, 16 * 1024, 4, False, 0)


def load_raw(reader, fd: int, path: str, offset: int, r: Record, address: int) -> str:
    """Loads an uncompressed, checksum-less tensor."""
    if reader is None:
        zc.decode_payload_fd(fd, path, r.name, offset, r.stored_nbytes, r.logical_nbytes,
                             0, 0, 0, 0, bytes(32), address, False)
        return "decode_payload_fd"
    destination = zc.gds_device_buffer(address, r.logical_nbytes, False)
    read_id = reader.submit_read(fd, destination, offset, r.logical_nbytes, 0)
    if reader.wait_read(read_id) == 0:
        raise RuntimeError(f"reading {r.name} failed")
    return "nogds_file_reader"


def load_tensor(reader, fd: int, path: str, header_length: int, r: Record, address: int) -> str:
    """Puts the logical bytes of `r` at `address`; returns how they were loaded."""
    if r.storage_format == "chunked_raw_dense":
        chunks = [dict(zip(CHUNK_KEYS, c)) for c in r.chunks]
        zc.decode_chunks_fd(fd, path, r.name, header_length, chunks, r.logical_nbytes,
                            r.shuffle_elem_size, address, False)
        return "decode_chunks_fd"
    offset = header_length + r.payload_offset
    if r.logical_nbytes == 0:
        return "(empty)"
    if r.tensor_flags == 0 and r.checksum_type == 0:
        return load_raw(reader, fd, path, offset, r, address)
    zc.decode_payload_fd(fd, path, r.name, offset, r.stored_nbytes, r.logical_nbytes,
                         r.tensor_flags, r.codec, r.shuffle_elem_size, r.checksum_type,
                         r.checksum, address, False)
    return "decode_payload_fd"


def load_all(path: str) -> tuple[dict, list[tuple[Record, str, bytes]], float]:
    """Parses the container and loads every tensor; returns the description,
    (record, load path, loaded bytes) per tensor and the load time."""
    fd = os.open(path, os.O_RDONLY)
    try:
        info = zc.parse_metadata_fd(fd, path, os.path.getsize(path))
        records = [Record(*t) for t in info["tensor_records"]]
        addresses = [zc.cpu_malloc(max(r.logical_nbytes, 1)) for r in records]
        try:
            reader = make_raw_reader()
            start = time.perf_counter()
            how = [load_tensor(reader, fd, path, info["header_length"], r, a)
                   for r, a in zip(records, addresses)]
            elapsed = time.perf_counter() - start
            loaded = [ctypes.string_at(a, r.logical_nbytes) for r, a in zip(records, addresses)]
        finally:
            for a in addresses:
                zc.cpu_free(a)
    finally:
        os.close(fd)
    return info, list(zip(records, how, loaded)), elapsed


def main() -> None:
    zc.load_library_functions()
    samples = sample_tensors()
    with tempfile.TemporaryDirectory() as workdir:
        path = write_container(workdir, samples)
        container_size = os.path.getsize(path)
        info, loaded, elapsed = load_all(path)

    print(f"container: {container_size:,} bytes, header {info['header_length']:,} bytes, "
          f"metadata {info['metadata']}")
    print(f"{'tensor':32} {'dtype':8} {'shape':13} {'stored':>10} {'logical':>10} "
          f"{'codec':5} {'load path':17} check")
    total = 0
    for (r, how, data), (name, _, _, source) in zip(loaded, samples):
        ok = r.name == name and data == source
        if not ok:
            raise SystemExit(f"{r.name}: loaded bytes differ from the source")
        total += r.logical_nbytes
        print(f"{r.name:32} {r.dtype:8} {str(r.shape):13} {r.stored_nbytes:>10,} "
              f"{r.logical_nbytes:>10,} {'ZSTD' if r.codec else 'none':5} {how:17} ok")
    print(f"loaded {total / 2**20:.1f} MiB in {elapsed * 1e3:.1f} ms: "
          f"{total / 2**20 / elapsed:,.0f} MiB/s; every tensor matches its source")


if __name__ == "__main__":
    main()
