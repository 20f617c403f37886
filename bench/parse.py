"""Parse time of a large container header against json.loads of the same facts.

Builds a container of 100,000 tensors and a few hundred metadata keys with the
tests' independent writer, and a JSON header holding the same facts (name,
dtype, shape, payload offsets, metadata). Times parse_metadata_buffer over the
container bytes against json.loads of the JSON text, medians of several runs,
and prints the ratio (above 1.0 means the parse is faster).
"""

from __future__ import annotations

import ctypes
import gc
import json
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import zarkload.cpp as zc  # noqa: E402
from zark_builder import Container, Tensor, logical_nbytes  # noqa: E402

TENSORS = 100_000
METADATA_KEYS = 300
RUNS = 9
DTYPES = ("BF16", "F16", "F32", "U8")


def make_tensors() -> list[Tensor]:
    tensors, offset = [], 0
    for i in range(TENSORS):
        layer, part = divmod(i, 10)
        dtype = DTYPES[i % len(DTYPES)]
        shape = (64 + part, 32) if part % 3 else (128,)
        tensors.append(Tensor(f"model.layers.{layer}.block.{part}.weight", dtype, shape, offset))
        offset += logical_nbytes(dtype, shape)
    return tensors


def make_metadata() -> dict:
    meta = {}
    for i in range(METADATA_KEYS):
        meta[f"app.key.{i}"] = (f"value {i}" if i % 3 == 0 else
                                i * 1000 if i % 3 == 1 else [i, i + 1, i + 2])
    return meta


def json_header(tensors: list[Tensor], metadata: dict) -> bytes:
    doc = {"__metadata__": metadata}
    for t in tensors:
        n = logical_nbytes(t.dtype, t.shape)
        doc[t.name] = {"dtype": t.dtype, "shape": list(t.shape),
                       "data_offsets": [t.payload_offset, t.payload_offset + n]}
    return json.dumps(doc).encode()


def interleaved_medians(*fns) -> list[float]:
    """Median seconds of each function, runs interleaved so that load from
    elsewhere on the machine falls on all of them alike."""
    times = [[] for _ in fns]
    for _ in range(RUNS):
        for fn, series in zip(fns, times):
            gc.collect()
            start = time.perf_counter()
            fn()
            series.append(time.perf_counter() - start)
    return [statistics.median(series) for series in times]


def main() -> None:
    tensors, metadata = make_tensors(), make_metadata()
    # Only the header matters for either parse; the payload area is zeros of
    # the right size so that the range checks pass.
    container = Container(tensors, metadata)
    head = container.head()
    header_length = container.header_length()
    length = header_length + max(t.payload_offset + logical_nbytes(t.dtype, t.shape)
                                 for t in tensors)
    buf = (ctypes.c_char * length)()
    ctypes.memmove(buf, head, len(head))
    address = ctypes.addressof(buf)
    text = json_header(tensors, metadata)
    del tensors, metadata, container  # keep the collector's work to the parses

    result = zc.parse_metadata_buffer(address, length, "bench.zark")
    assert len(result["tensor_records"]) == TENSORS
    assert len(json.loads(text)) == TENSORS + 1
    del result

    ours, baseline = interleaved_medians(
        lambda: zc.parse_metadata_buffer(address, length, "bench.zark"),
        lambda: json.loads(text))
    print(f"{TENSORS} tensors, {METADATA_KEYS} metadata keys: container header "
          f"{len(head) / 1e6:.1f} MB, JSON header {len(text) / 1e6:.1f} MB; {RUNS} runs each")
    print(f"parse_metadata_buffer  median {ours * 1e3:8.1f} ms")
    print(f"json.loads             median {baseline * 1e3:8.1f} ms")
    print(f"ratio (json.loads time / parse time): {baseline / ours:.2f}x  (target >= 1.0)")


if __name__ == "__main__":
    main()
