"""Type stubs of zarkload._native, the package's second extension module."""

from collections.abc import Iterable
from typing import Any

def write_container(path: str, tensors: list[dict[str, Any]], metadata: dict[str, Any],
                    alignment: int, segments: list[dict[str, int]], moe: list[dict[str, int]],
                    threads: int, sync: bool) -> dict[str, Any]: ...
def append_footer_overlay_file(path: str, metadata: dict[str, Any], generation: int) -> None: ...
def write_kv_file(path: str, entries: Iterable[dict[str, Any]], metadata: dict[str, Any],
                  alignment: int) -> None: ...
