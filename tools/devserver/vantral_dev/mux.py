"""Mux frames: a 32-byte header followed by at most 16384 payload bytes.

Layout (big-endian): magic "VT2\\0", version 1, kind, flags, reserved 0,
seq (u32, never 0), payload length (u32), 16-byte request id, payload.
"""
import struct
from typing import List, NamedTuple

MAGIC = b"VT2\x00"
VERSION = 1
HEADER_SIZE = 32
MAX_PAYLOAD = 16384
KIND_TERMINAL = 1
KIND_SCREEN = 3
_KINDS = (1, 2, 3)
_HEADER = struct.Struct(">4sBBBBII16s")
_ZERO_REQUEST = bytes(16)


class MuxFrame(NamedTuple):
    kind: int
    flags: int
    seq: int
    request: bytes
    payload: bytes


def _validate(kind: int, seq: int, request: bytes, payload_len: int) -> None:
    if kind not in _KINDS:
        raise ValueError(f"unknown mux stream kind {kind}")
    if seq == 0:
        raise ValueError("mux sequence must be nonzero")
    if payload_len > MAX_PAYLOAD:
        raise ValueError(f"mux payload exceeds {MAX_PAYLOAD} bytes")
    if kind == KIND_TERMINAL and request != _ZERO_REQUEST:
        raise ValueError("terminal mux frame cannot carry a request ID")


def encode(kind: int, seq: int, payload: bytes, flags: int = 0,
           request: bytes = _ZERO_REQUEST) -> bytes:
    if len(request) != 16:
        raise ValueError("mux request id must be 16 bytes")
    if not 0 <= seq <= 0xFFFFFFFF:
        raise ValueError("mux sequence out of range")
    _validate(kind, seq, request, len(payload))
    return _HEADER.pack(MAGIC, VERSION, kind, flags, 0, seq, len(payload), request) + bytes(payload)


def decode(data: bytes) -> MuxFrame:
    if len(data) < HEADER_SIZE:
        raise ValueError("mux frame is shorter than its header")
    magic, version, kind, flags, reserved, seq, length, request = _HEADER.unpack_from(data)
    if magic != MAGIC:
        raise ValueError("invalid mux magic")
    if version != VERSION:
        raise ValueError(f"unsupported mux version {version}")
    if reserved != 0:
        raise ValueError("mux reserved byte must be zero")
    if length > MAX_PAYLOAD:
        raise ValueError(f"mux payload exceeds {MAX_PAYLOAD} bytes")
    if len(data) != HEADER_SIZE + length:
        raise ValueError("mux payload length mismatch")
    _validate(kind, seq, request, length)
    return MuxFrame(kind, flags, seq, bytes(request), bytes(data[HEADER_SIZE:]))


def split_terminal(data: bytes, first_seq: int) -> List[bytes]:
    """Encode data as consecutive kind-1 frames numbered from first_seq."""
    frames = []
    for i, off in enumerate(range(0, len(data), MAX_PAYLOAD)):
        frames.append(encode(KIND_TERMINAL, first_seq + i, data[off:off + MAX_PAYLOAD]))
    return frames
