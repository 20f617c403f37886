"""Converting safetensors models and .npz archives to ZARK, and ZARK models
back to safetensors; either source may be an s3:// object."""

from __future__ import annotations

from . import safetensors as _local
from .s3 import convert_source, export_source

convert = convert_source(_local.convert)
export = export_source(_local.export)

__all__ = ["convert", "export"]
