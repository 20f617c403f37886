"""Reading containers: the ZarkFile, loads into host or device memory, slices,
verification, mapped loads and sharded models."""
