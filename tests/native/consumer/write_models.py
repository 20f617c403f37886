"""Writes the models the consumer program checks, into DIRECTORY:

    python write_models.py DIRECTORY

model.zark       a container saved by the package (a chunked tensor and an F16 one)
sharded/         a model directory converted from a safetensors file (written by
                 the safetensors package) into three containers and their index
lists.zark       a container whose metadata holds lists and scalars of each kind
                 the package writes
"""

import sys
from pathlib import Path

import numpy as np
import safetensors.numpy

import zarkload

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)

ramp = (np.arange(512 * 1024, dtype=np.float32) * 0.5).reshape(512, 1024)
zarkload.save({"ramp": ramp, "half": np.ones(8, np.float16)}, out / "model.zark",
              compression="zstd", checksum="crc32",
              metadata={"general.name": "from-python", "layers": 2})

# Layer i holds i + 0.5 * k at flat position k; "embed" holds k. At 16 KiB a
# layer, 20 KB shards hold one layer each (the first one "embed" too).
layers = {f"layers.{i}.w": (np.arange(64 * 64, dtype=np.float32) * 0.5 + i).reshape(64, 64)
          for i in range(3)}
safetensors.numpy.save_file({"embed": np.arange(100, dtype=np.float32), **layers},
                            str(out / "source.safetensors"))
zarkload.convert(out / "source.safetensors", f"{out / 'sharded'}/", shard_size="20KB",
                 metadata={"general.name": "sharded-from-python"})

zarkload.save({"x": np.ones(3, np.float32)}, out / "lists.zark", metadata={
    "tokens": ["a", "b", "\u00e9"], "ids": [1, 2, 4294967295], "big": [1, 1 << 40],
    "negatives": [-1, 5], "scales": [0.5, 0.25], "empty": [],
    "flag": True, "ratio": 0.125, "offset": -7, "layers": 2, "huge": 1 << 63})
