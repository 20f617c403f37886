"""Segment records and MoE expert tables read off tensor names.

Checkpoints name their tensors by layer and, in mixture-of-experts models, by
expert: ``model.layers.3.block_sparse_moe.experts.5.w1.weight``,
``model.layers.3.mlp.experts.5.gate_proj.weight``, ``transformer.h.3.attn.q``.
From those names save() and convert() can write the MoE table (so
ZarkFile.load_experts(3, [5]) works on any converted MoE model) and, when
asked, one segment per layer (so ZarkFile.load_segment(3) loads layer 3).

Experts fused into one tensor per layer (a tensor whose first dimension runs
over the experts) have no per-expert tensor to name and get no table entry.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

# "layers.N." and the other names checkpoints give their blocks.
_LAYER = re.compile(r"(?:^|\.)(?:layers|layer|h|blocks|block)\.(\d+)\.")
# "experts.N." right after the layer's name, anywhere below it.
_EXPERT = re.compile(r"(?:^|\.)experts\.(\d+)\.")

# The expert_role stored for an expert's projections; 0 for anything else.
EXPERT_ROLES = {"gate": 1, "up": 2, "down": 3}
# Projection names per role: the Llama-style names and Mixtral's w1/w3/w2.
_ROLE_WORDS = {"gate_proj": "gate", "w1": "gate", "up_proj": "up", "w3": "up",
               "down_proj": "down", "w2": "down"}


def _layer(name: str) -> int | None:
    found = _LAYER.search(name)
    return int(found.group(1)) if found else None


def _role(rest: str) -> int:
    word = rest.split(".", 1)[0]
    return EXPERT_ROLES.get(_ROLE_WORDS.get(word, ""), 0)


def moe_from_names(names: Iterable[str], *, by_layer_segments: bool = False
                   ) -> list[dict[str, Any]]:
    """MoE entries (in save()'s `moe` form) for the names that sit below a
    layer and an expert index, in the order given. With `by_layer_segments`
    each entry names its layer's segment, as written by
    segments_by_layer()."""
    entries = []
    for name in names:
        layer = _LAYER.search(name)
        expert = _EXPERT.search(name, layer.end() - 1) if layer else None
        if layer is None or expert is None:
            continue
        entry = {"tensor": name, "layer": int(layer.group(1)), "expert": int(expert.group(1)),
                 "role": _role(name[expert.end():])}
        if by_layer_segments:
            entry["segment"] = entry["layer"]
        entries.append(entry)
    return entries


def segments_by_layer(names: Sequence[str]) -> list[dict[str, Any]]:
    """One segment per layer index found in `names` (segment_id = layer, in
    layer order), each holding that layer's tensors; tensors of no layer
    belong to no segment."""
    layers: dict[int, list[str]] = {}
    for name in names:
        layer = _layer(name)
        if layer is not None:
            layers.setdefault(layer, []).append(name)
    return [{"tensors": members, "segment_id": layer, "layer_start": layer, "layer_end": layer}
            for layer, members in sorted(layers.items())]


def resolve(names: Sequence[str], segments: Any, moe: Any
            ) -> tuple[Sequence[Mapping[str, Any]] | None, Sequence[Mapping[str, Any]] | None]:
    """save()'s `segments` and `moe` arguments with "layers" and "auto" read
    off the names."""
    by_layer = isinstance(segments, str)
    if by_layer:
        if segments != "layers":
            raise ValueError(f"segments must be a list of segments, None or 'layers', "
                             f"not {segments!r}")
        segments = segments_by_layer(names)
    if isinstance(moe, str):
        if moe != "auto":
            raise ValueError(f"moe must be a list of experts, None or 'auto', not {moe!r}")
        moe = moe_from_names(names, by_layer_segments=by_layer)
    return segments, moe
