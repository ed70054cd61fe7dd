"""Screenshots rebuilt from their announcement and their chunks.

A client answers a capture request with "ui_frame_start" (format, byte
count, SHA-256, chunk count) on the control path and kind-3 mux frames on the
screen path, tagged with the first 16 bytes of SHA-256(requestId) and
numbered from 1. The two paths are not ordered against each other, so
chunks may come before their announcement; an image is complete when every
announced chunk is there. Memory is bounded: at most MAX_PENDING images are
collected at once (the oldest is dropped) and none beyond the client's own
12 MiB limit.
"""
import collections
import hashlib
from typing import Any, Dict, List, Optional

MAX_IMAGE_BYTES = 12_582_912
MAX_PENDING = 4


def request_tag(request_id: str) -> bytes:
    return hashlib.sha256(request_id.encode("utf-8")).digest()[:16]


class _Pending:
    def __init__(self) -> None:
        self.announce: Optional[Dict[str, Any]] = None
        self.chunks: Dict[int, bytes] = {}
        self.size = 0


class ImageAssembler:
    def __init__(self) -> None:
        self._pending: "collections.OrderedDict[bytes, _Pending]" = collections.OrderedDict()

    def _entry(self, tag: bytes) -> _Pending:
        entry = self._pending.get(tag)
        if entry is None:
            entry = self._pending[tag] = _Pending()
            while len(self._pending) > MAX_PENDING:
                self._pending.popitem(last=False)
        return entry

    def announce(self, message: Dict[str, Any]) -> List[Dict[str, Any]]:
        """Note a "ui_frame_start" (or "ui_frame_end"); returns the images it completes."""
        request_id = message.get("requestId")
        if not isinstance(request_id, str):
            return []
        tag = request_tag(request_id)
        entry = self._entry(tag)
        if entry.announce is None:
            entry.announce = dict(message)
        return self._complete(tag)

    def chunk(self, request: bytes, seq: int, payload: bytes) -> List[Dict[str, Any]]:
        """Take one screen chunk; returns the images it completes."""
        entry = self._entry(request)
        if seq in entry.chunks:
            return []
        if entry.size + len(payload) > MAX_IMAGE_BYTES:
            del self._pending[request]
            return []
        entry.chunks[seq] = payload
        entry.size += len(payload)
        return self._complete(request)

    def _complete(self, tag: bytes) -> List[Dict[str, Any]]:
        entry = self._pending.get(tag)
        if entry is None or entry.announce is None:
            return []
        count = entry.announce.get("chunkCount")
        if not isinstance(count, int) or count < 0 or len(entry.chunks) < count:
            return []
        del self._pending[tag]
        data = b"".join(entry.chunks.get(i, b"") for i in range(1, count + 1))
        a = entry.announce
        digest = hashlib.sha256(data).hexdigest()
        verified = (all(i in entry.chunks for i in range(1, count + 1)) and len(data) == a.get("byteCount")
                    and digest == a.get("sha256"))
        return [{"requestId": a.get("requestId"), "displayId": a.get("displayId"),
                 "imageFormat": a.get("imageFormat"), "byteCount": len(data), "sha256": digest,
                 "verified": verified, "capturedAt": a.get("capturedAt"), "data": data}]
