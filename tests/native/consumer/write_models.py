"""Writes the container the consumer program checks: python write_models.py MODEL."""

import sys

import numpy as np

import zarkload

ramp = (np.arange(512 * 1024, dtype=np.float32) * 0.5).reshape(512, 1024)
zarkload.save({"ramp": ramp, "half": np.ones(8, np.float16)}, sys.argv[1],
              compression="zstd", checksum="crc32",
              metadata={"general.name": "from-python", "layers": 2})
