"""A model loaded once by a group of processes, on CPU with gloo:

    torchrun --nproc-per-node 2 examples/distributed.py [model.zark]

Rank 0 saves a small model (unless the file exists), then every rank loads it
with the group: each reads half the bytes and the broadcasts bring the rest.
The attention projections are cut between the ranks as tensor parallelism
wants them: rank r holds torch.tensor_split(w, world, dim)[r].
"""

import os
import sys

import torch
import torch.distributed as dist

import zarkload.torch

dist.init_process_group("gloo")
rank, world = dist.get_rank(), dist.get_world_size()
path = sys.argv[1] if len(sys.argv) > 1 else "distributed-example.zark"

if rank == 0 and not os.path.exists(path):
    torch.manual_seed(0)
    model = {"embed.weight": torch.randn(1000, 64).bfloat16(),
             "attn.q_proj.weight": torch.randn(64, 64).bfloat16(),
             "attn.o_proj.weight": torch.randn(64, 64).bfloat16(),
             "norm.weight": torch.ones(64)}
    zarkload.torch.save_file(model, path, compression="zstd")
dist.barrier()

tensors = zarkload.torch.load_file(
    path, process_group=dist.group.WORLD,
    split={"attn.q_proj.*": 0,      # column parallel: rows of the output
           "attn.o_proj.*": 1})     # row parallel: columns of the input
for name, t in tensors.items():
    print(f"rank {rank}: {name} {tuple(t.shape)} {t.dtype}", flush=True)

whole = zarkload.torch.load_file(path)
assert torch.equal(tensors["embed.weight"], whole["embed.weight"])
assert torch.equal(tensors["attn.o_proj.weight"],
                   torch.tensor_split(whole["attn.o_proj.weight"], world, 1)[rank])
dist.destroy_process_group()
