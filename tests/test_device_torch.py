"""zarkload.torch.load_file onto a GPU, against the stand-in runtime.

torch has no GPU here, so its half of the hand-over (torch.from_dlpack of a
CUDA capsule) fails on its own CUDA initialisation; what is checked is ours:
the tensors were read into device memory and handed to torch through DLPack
with no copy to the host, and every device allocation is freed when torch
refuses them.
"""

from __future__ import annotations

import torch

import zarkload.torch as zt
from device_runs import DeviceRun


def test_device_load_hands_device_memory_to_torch(fakes, tmp_path):
    path = tmp_path / "m.zark"
    zt.save_file({"w": torch.ones(64, 32, dtype=torch.bfloat16),
                  "b": torch.zeros(32, dtype=torch.float8_e4m3fn)}, path,
                 compression="zstd")
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
import traceback
os.chdir({str(tmp_path)!r})  # torch's own cuFile writes its log into the working directory
import torch, zarkload.torch
try:
    zarkload.torch.load_file({str(path)!r}, device="cuda:0")
    outcome = "loaded"
except Exception as e:
    outcome = type(e).__name__
    frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
gc.collect()
print(json.dumps({{"outcome": outcome, "frames": frames, "calls": calls_now()}}))
""")
    assert got["outcome"] != "loaded"  # no GPU for torch on this machine
    # The refusal came from torch's DLPack import, after our load finished.
    assert "load_file" in got["frames"] and "_as_torch" in got["frames"]
    calls = run.calls
    assert calls.allocations, "nothing was loaded into device memory"
    device_to_host = 2  # cudaMemcpyKind
    assert not [c for c in calls.lines
                if c.startswith("memcpy") and f"kind={device_to_host}" in c.split()]
    calls.assert_all_released()
