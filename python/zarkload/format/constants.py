"""Values of the container layout that Python code names: each spelled once here."""

from __future__ import annotations

# The storage format of a tensor split into independently stored chunks; any
# other tensor's payload is one run of stored bytes.
CHUNKED = "chunked_raw_dense"

# Payload and chunk flags.
COMPRESSED = 1
SHUFFLED = 2

# The numbers the format stores for a checksum kind and a codec.
CHECKSUM_KINDS: dict[str | None, int] = {None: 0, "crc32": 1, "sha256": 2}
CHECKSUM_NAMES: dict[int, str | None] = {v: k for k, v in CHECKSUM_KINDS.items()}
CODEC_NAMES: dict[int, str | None] = {0: None, 1: "zstd"}

# Payload alignment a container is written with unless asked otherwise.
DEFAULT_ALIGNMENT = 32

# Stored by the container writers; the parse checks each when present. The
# directory checksum covers the directories, the header checksum everything
# from the file's first byte to the end of the directories.
DIRECTORY_CRC32_KEY = "zark.directory_crc32"
HEADER_CRC32_KEY = "zark.header_crc32"
