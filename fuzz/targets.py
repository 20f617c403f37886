"""Fuzz targets for the native parsers, decoders and signature verifier.

Each target takes one input (bytes) and either returns normally or raises
`Finding`/an unexpected exception. Inputs that the module refuses with one of
its documented errors (RuntimeError, or UnicodeDecodeError for text that is not
UTF-8) are normal. Anything else is a finding: another exception (MemoryError
above all: inputs are small, so no call may need much memory), a descriptor
left open, a bounce buffer left counted, a result that breaks what the call
promises, or a crash that the sanitizers report.

The targets run under atheris (fuzz/run.py) and, input by input, in the test
suite (tests/test_hardening_fuzz.py), which replays every kept regression
input and a short run of each target.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import struct
import zlib

import zarkload.cpp as zc

# Destinations larger than this are not allocated: the call gets address 0 and
# must fail (it may not write to 0) without needing the memory itself.
MAX_DESTINATION = 1 << 20
DOCUMENTED_ERRORS = (RuntimeError, UnicodeDecodeError)
TRAILER = struct.Struct("<4sQQQQ32s")  # footer overlay trailer, 68 bytes
ALGORITHMS = ("sha256-rsa-pss", "sha256-rsa-pkcs1", "sha256-rsa", "sha256-ecdsa", "md5-rsa")


class Finding(AssertionError):
    """A broken promise that raised no exception of its own."""


# ---- shared helpers ----------------------------------------------------------

class MemoryFile:
    """An anonymous regular file the descriptor targets read from; one per
    process, rewritten for every input."""

    _fd: int | None = None

    @classmethod
    def holding(cls, data: bytes) -> int:
        if cls._fd is None:
            cls._fd = os.memfd_create("zarkload-fuzz")
        os.ftruncate(cls._fd, 0)
        os.pwrite(cls._fd, data, 0)
        return cls._fd


class Destination:
    """Host memory for a decode, or address 0 when the size is too large to
    give; a guard region after the end shows writes past the logical size."""

    GUARD = 64
    FILL = 0xA5

    def __init__(self, size: int):
        self.size = size
        self.buffer = None
        if size <= MAX_DESTINATION:
            self.buffer = ctypes.create_string_buffer(size + self.GUARD)
            ctypes.memset(self.buffer, self.FILL, size + self.GUARD)

    @property
    def address(self) -> int:
        return ctypes.addressof(self.buffer) if self.buffer is not None else 0

    def contents(self) -> bytes:
        return self.buffer.raw[: self.size]

    def check_guard(self) -> None:
        if self.buffer is not None and set(self.buffer.raw[self.size:]) - {self.FILL}:
            raise Finding("a decode wrote past the end of its destination")


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def call_checked(call, *args):
    """Calls into the module; returns (result, None) or (None, documented error).
    Also checks that no descriptor and no bounce buffer outlive the call."""
    fds = open_descriptors()
    bounce = zc.get_cpp_metrics().bounce_buffer_bytes
    try:
        return call(*args), None
    except DOCUMENTED_ERRORS as e:
        return None, e
    finally:
        if open_descriptors() != fds:
            raise Finding(f"{call.__name__} changed the number of open descriptors")
        if zc.get_cpp_metrics().bounce_buffer_bytes != bounce:
            raise Finding(f"{call.__name__} left a bounce buffer counted")


def reference_decode(stored: bytes, flags: int, codec: int, shuffle: int) -> bytes | None:
    """An independent decode with zstandard and slicing; None when it cannot
    tell (the module's result is then not compared)."""
    import zstandard
    data = stored
    if flags & 1:
        if codec != 1:
            return None
        out, rest = [], data
        while rest:
            d = zstandard.ZstdDecompressor().decompressobj()
            try:
                out.append(d.decompress(rest))
            except zstandard.ZstdError:
                return None
            if not d.eof:
                return None
            rest = d.unused_data
        data = b"".join(out)
    if flags & 2 and shuffle > 1 and data:
        if len(data) % shuffle:
            return None
        n = len(data) // shuffle
        out = bytearray(len(data))
        for i in range(shuffle):
            out[i::shuffle] = data[i * n:(i + 1) * n]
        data = bytes(out)
    return data


def checksum_field(kind: int, stored: bytes) -> bytes:
    if kind == 1:
        return struct.pack("<I", zlib.crc32(stored)) + bytes(28)
    if kind == 2:
        return hashlib.sha256(stored).digest()
    return bytes(32)


# ---- parse_metadata_buffer, with the footer overlay probe --------------------

def repair_overlay_digest(data: bytes) -> bytes | None:
    """`data` with its trailer's SHA-256 made to match the body it names, so
    that mutated overlay bodies get past the digest to the body parser; None
    when there is no trailer or its range does not fit."""
    if len(data) < TRAILER.size:
        return None
    magic, generation, offset, size, base, digest = TRAILER.unpack(data[-TRAILER.size:])
    end = len(data) - TRAILER.size
    if magic != b"ZKOV" or offset > end or size > end - offset:
        return None
    fixed = hashlib.sha256(data[offset:offset + size]).digest()
    if fixed == digest:
        return None
    return data[:-32] + fixed


def check_container(result: dict) -> None:
    """A successful parse promises every stored range inside the payload area."""
    area = result["payload_end"] - result["header_length"]
    if area < 0:
        raise Finding("payload area ends before it starts")
    for t in result["tensor_records"]:
        if t[12] != "chunked_raw_dense" and t[6] > 0 and t[4] + t[6] > area:
            raise Finding(f"tensor {t[0]!r} passes the payload area")
        for c in t[13]:
            if c[4] + c[5] > area:
                raise Finding(f"chunk {c[1]} of tensor {t[0]!r} passes the payload area")
    for s in result["segments"]:
        if s["payload_size"] > 0 and s["payload_offset"] + s["payload_size"] > area:
            raise Finding(f"segment {s['segment_id']} passes the payload area")


CHUNK_KEYS = ("tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset",
              "stored_size", "codec", "flags", "checksum_type", "checksum")


def decode_parsed_tensors(fd: int, result: dict) -> None:
    """Decodes every tensor the parse returned that fits a destination."""
    base = result["header_length"]
    for t in result["tensor_records"]:
        (name, _, _, _, offset, logical, stored, flags, codec, shuffle, kind, checksum,
         storage, chunks) = t
        dst = Destination(logical)
        if storage == "chunked_raw_dense":
            chunk_dicts = [dict(zip(CHUNK_KEYS, c)) for c in chunks]
            call_checked(zc.decode_chunks_fd, fd, "f", name, base, chunk_dicts, logical, shuffle,
                         dst.address, False)
        else:
            call_checked(zc.decode_payload_fd, fd, "f", name, base + offset, stored, logical,
                         flags, codec, shuffle, kind, checksum, dst.address, False)
        dst.check_guard()


def parse_one(data: bytes) -> None:
    buffer = (ctypes.c_char * max(len(data), 1)).from_buffer_copy(data or b"\0")
    result, error = call_checked(zc.parse_metadata_buffer, ctypes.addressof(buffer), len(data),
                                 "f")
    fd = MemoryFile.holding(data)
    by_fd, fd_error = call_checked(zc.parse_metadata_fd, fd, "f", len(data))
    if (error is None) != (fd_error is None) or result != by_fd:
        raise Finding(f"memory and descriptor parses disagree: {error!r} / {fd_error!r}")
    if result is not None:
        check_container(result)
        decode_parsed_tensors(fd, result)


def metadata_target(data: bytes) -> None:
    parse_one(data)
    repaired = repair_overlay_digest(data)
    if repaired is not None:
        parse_one(repaired)


# ---- parse_kv_fd, and decoding what it found ---------------------------------

def kv_target(data: bytes) -> None:
    fd = MemoryFile.holding(data)
    result, _ = call_checked(zc.parse_kv_fd, fd, "f", len(data))
    if result is None:
        return
    start = result["payload_offset"]
    for e in result["entries"]:
        # An empty entry's offset names no bytes, so it is not a range.
        if e["stored_nbytes"] and e["payload_offset"] + e["stored_nbytes"] > len(data) - start:
            raise Finding(f"entry {e['name']!r} passes the end of the file")
        dst = Destination(e["logical_nbytes"])
        call_checked(zc.decode_kv_entry_fd, fd, "f", e["name"], start + e["payload_offset"],
                     e["stored_nbytes"], e["logical_nbytes"], e["flags"], e["codec"],
                     e["shuffle_elem_size"], e["checksum_type"], e["checksum"], dst.address,
                     False)
        dst.check_guard()


# ---- decode_payload_fd over crafted descriptors ------------------------------

# flags, codec, shuffle_elem_size, checksum_type, repair (bit 0: replace the
# checksum by the right one), file_offset, stored_nbytes, logical_nbytes,
# checksum; the file's bytes follow.
PAYLOAD_CASE = struct.Struct("<IIIIBQQQ32s")


def pack_payload_case(stored: bytes, logical_nbytes: int, *, flags=0, codec=0, shuffle=0,
                      checksum_type=0, repair=1, prefix=b"", checksum=bytes(32)) -> bytes:
    return PAYLOAD_CASE.pack(flags, codec, shuffle, checksum_type, repair, len(prefix),
                             len(stored), logical_nbytes, checksum) + prefix + stored


def decode_and_compare(fd: int, file: bytes, offset: int, stored_nbytes: int, logical: int,
                       flags: int, codec: int, shuffle: int, kind: int, checksum: bytes) -> None:
    dst = Destination(logical)
    _, error = call_checked(zc.decode_payload_fd, fd, "f", "t", offset, stored_nbytes, logical,
                            flags, codec, shuffle, kind, checksum, dst.address, False)
    dst.check_guard()
    if error is not None:
        if dst.buffer is not None and set(dst.contents()) - {Destination.FILL}:
            raise Finding(f"a failed decode wrote to its destination: {error}")
        return
    if dst.buffer is None and logical:
        raise Finding("a decode of a non-empty payload succeeded into address 0")
    expected = reference_decode(file[offset:offset + stored_nbytes], flags, codec, shuffle)
    if expected is not None and dst.buffer is not None and expected != dst.contents():
        raise Finding("decoded bytes differ from the reference decode")


def payload_target(data: bytes) -> None:
    if len(data) < PAYLOAD_CASE.size:
        return
    (flags, codec, shuffle, kind, repair, offset, stored_nbytes, logical,
     checksum) = PAYLOAD_CASE.unpack_from(data)
    file = data[PAYLOAD_CASE.size:]
    if repair & 1 and offset <= len(file):
        checksum = checksum_field(kind, file[offset:offset + stored_nbytes])
    fd = MemoryFile.holding(file)
    decode_and_compare(fd, file, offset, stored_nbytes, logical, flags, codec, shuffle, kind,
                       checksum)


# ---- decode_chunks_fd over crafted chunk lists --------------------------------

# payload_base, logical_nbytes, shuffle_elem_size, chunk count; then that many
# chunk records (the ten chunk fields, a repair byte as above and whether the
# dict carries its checksum at all); the file's bytes follow.
CHUNKS_HEAD = struct.Struct("<QQIB")
CHUNK = struct.Struct("<IIQQQQIIIBB32s")
MAX_CHUNKS = 16


def pack_chunks_case(file: bytes, logical_nbytes: int, chunks: list[dict], *, shuffle=0,
                     payload_base=0) -> bytes:
    out = CHUNKS_HEAD.pack(payload_base, logical_nbytes, shuffle, len(chunks))
    for c in chunks:
        out += CHUNK.pack(c.get("tensor_id", 0), c["chunk_id"], c["logical_offset"],
                          c["logical_size"], c["payload_offset"], c["stored_size"],
                          c.get("codec", 0), c.get("flags", 0), c.get("checksum_type", 0),
                          c.get("repair", 1), c.get("with_checksum", 1),
                          c.get("checksum", bytes(32)))
    return out + file


def chunks_target(data: bytes) -> None:
    if len(data) < CHUNKS_HEAD.size:
        return
    payload_base, logical, shuffle, count = CHUNKS_HEAD.unpack_from(data)
    count = min(count, MAX_CHUNKS)
    at = CHUNKS_HEAD.size
    if len(data) < at + count * CHUNK.size:
        return
    file = data[at + count * CHUNK.size:]
    chunks = []
    for i in range(count):
        (tensor_id, chunk_id, logical_offset, logical_size, payload_offset, stored_size, codec,
         flags, kind, repair, with_checksum, checksum) = CHUNK.unpack_from(data, at + i * CHUNK.size)
        start = payload_base + payload_offset
        if repair & 1 and start <= len(file):
            checksum = checksum_field(kind, file[start:start + stored_size])
        chunk = dict(tensor_id=tensor_id, chunk_id=chunk_id, logical_offset=logical_offset,
                     logical_size=logical_size, payload_offset=payload_offset,
                     stored_size=stored_size, codec=codec, flags=flags, checksum_type=kind)
        if with_checksum & 1:
            chunk["checksum"] = checksum
        chunks.append(chunk)
    fd = MemoryFile.holding(file)
    dst = Destination(logical)
    _, error = call_checked(zc.decode_chunks_fd, fd, "f", "t", payload_base, chunks, logical,
                            shuffle, dst.address, False)
    dst.check_guard()
    if error is None and dst.buffer is not None:
        for c in chunks:
            start = payload_base + c["payload_offset"]
            expected = reference_decode(file[start:start + c["stored_size"]], c["flags"],
                                        c["codec"], shuffle)
            got = dst.contents()[c["logical_offset"]:c["logical_offset"] + c["logical_size"]]
            if expected is not None and expected != got:
                raise Finding(f"chunk {c['chunk_id']} decoded differently from the reference")


# ---- verify_x509_signature over mutated PEM and signature bytes ---------------

# algorithm index, mode (bit 0: the three certificate parts are DER, wrapped
# into PEM here, so that mutations reach the certificate parser rather than
# the base64 decoder); then leaf, intermediates, roots, data and signature,
# each behind a u16 length.
SIGNATURE_HEAD = struct.Struct("<BB")
PART_LENGTH = struct.Struct("<H")


def pem_wrap(der_blocks: bytes) -> bytes:
    """Wraps DER certificates, each behind a u16 length, as PEM blocks."""
    import base64
    out, at = b"", 0
    while at + PART_LENGTH.size <= len(der_blocks):
        (n,) = PART_LENGTH.unpack_from(der_blocks, at)
        at += PART_LENGTH.size
        block = base64.encodebytes(der_blocks[at:at + n])
        out += b"-----BEGIN CERTIFICATE-----\n" + block + b"-----END CERTIFICATE-----\n"
        at += n
    return out


def pack_signature_case(algorithm: str, parts: list[bytes], der: bool) -> bytes:
    out = SIGNATURE_HEAD.pack(ALGORITHMS.index(algorithm), 1 if der else 0)
    return out + b"".join(PART_LENGTH.pack(len(p)) + p for p in parts)


def signature_target(data: bytes) -> None:
    if len(data) < SIGNATURE_HEAD.size:
        return
    algorithm, mode = SIGNATURE_HEAD.unpack_from(data)
    parts, at = [], SIGNATURE_HEAD.size
    for _ in range(5):
        n = PART_LENGTH.unpack_from(data, at)[0] if at + 2 <= len(data) else 0
        at += PART_LENGTH.size
        parts.append(data[at:at + n])
        at += n
    if mode & 1:
        parts[:3] = [pem_wrap(p) for p in parts[:3]]
    result, _ = call_checked(zc.verify_x509_signature, parts[0], parts[1], parts[2], parts[3],
                             parts[4], ALGORITHMS[algorithm % len(ALGORITHMS)])
    if result is not None:
        verdicts = (result["chain_trusted"], result["certificate_policy_valid"],
                    result["signature_valid"])
        if result["trusted"] != all(verdicts) or (result["risk"] == "trusted") != result["trusted"]:
            raise Finding(f"inconsistent verdict: {result}")


TARGETS = {
    "metadata": metadata_target,
    "kv": kv_target,
    "payload": payload_target,
    "chunks": chunks_target,
    "signature": signature_target,
}
