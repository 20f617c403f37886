"""zarkload: move model tensors between files and accelerator memory.

The native half lives in :mod:`zarkload.cpp`; it is imported on first use so
that ``import zarkload`` stays cheap.
"""

__version__ = "0.1.0"
