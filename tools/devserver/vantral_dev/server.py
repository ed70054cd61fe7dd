"""The assistance server: client endpoint, operator endpoint and HTTP views.

One asyncio program with two listeners:

* the client listener (``/ws/client``), where Vantral clients register, get an
  assist code and are answered with pongs (and, on request, sent WebSocket
  pings whose pongs are recorded);
* the operator listener (always on 127.0.0.1), with ``/ws/operator`` for an
  operator joining one device and a few JSON views (``/devices``, ...).

Every notable event is printed as one line of JSON on standard output.
Server-side errors go to standard error.
"""
import argparse
import asyncio
import base64
import binascii
import collections
import hmac
import http
import json
import logging
import mimetypes
import re
import secrets
import shutil
import signal
import ssl
import sys
import tempfile
import time
import traceback
from pathlib import Path
from typing import Any, Dict, List, Optional
from urllib.parse import parse_qs, unquote, urlsplit

import websockets
from websockets.exceptions import ConnectionClosed
from websockets.frames import OP_PONG
from websockets.legacy.server import WebSocketServerProtocol

from . import certs, mux, screen

log = logging.getLogger("devserver")

CLIENT_PATH = "/ws/client"
OPERATOR_PATH = "/ws/operator"
DEVICE_KEY_HEADER = "X-Vantral-Device-Key"
FRAME_LOG_LIMIT = 2000
PONG_LOG_LIMIT = 2000
IMAGE_LIMIT = 16
MAX_CONTROL_PAYLOAD = 125
MAX_MESSAGE_SIZE = 16 * 1024 * 1024
CLOSE_TIMEOUT = 3
METRIC_TYPES = ("metric_ping", "metric_report")
SIGNAL_TYPES = ("rtc_offer", "rtc_ice_candidate")
TOKEN_HEADER = "X-Vantral-Operator-Token"
WEB_DIR = Path(__file__).resolve().parent.parent / "web"
# Files the console page loads: its own under /static/, xterm.js from the
# npm install in web/node_modules under /vendor/. They hold no secrets and are
# served without the operator token; the page and the API need it.
STATIC_FILES = {
    "/static/console.js": "console.js",
    "/static/console.css": "console.css",
    "/vendor/xterm.js": "node_modules/@xterm/xterm/lib/xterm.js",
    "/vendor/xterm.css": "node_modules/@xterm/xterm/css/xterm.css",
    "/vendor/addon-fit.js": "node_modules/@xterm/addon-fit/lib/addon-fit.js",
}
_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"


def dumps(obj: Any) -> str:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def loads_object(text: str) -> Optional[Dict[str, Any]]:
    """The JSON object in text, or None when it is not one."""
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


def field(msg: Dict[str, Any], key: str, default: Any = None) -> Any:
    """msg[key], matching the key without regard to letter case."""
    if key in msg:
        return msg[key]
    lower = key.lower()
    for k, v in msg.items():
        if isinstance(k, str) and k.lower() == lower:
            return v
    return default


def text_field(msg: Dict[str, Any], key: str) -> str:
    value = field(msg, key)
    return value if isinstance(value, str) else ""


def emit(event: str, **fields: Any) -> None:
    """One event line on standard output."""
    try:
        sys.stdout.write(dumps({"event": event, **fields}) + "\n")
        sys.stdout.flush()
    except (OSError, ValueError):
        pass


class ClientProtocol(WebSocketServerProtocol):
    """The client-side connection, with every pong frame shown to an observer.

    The library matches pongs against its own pings and drops the others
    silently; the observer sees each one first, with whether its payload is
    that of a ping still waiting for its pong, and that ping's round trip.
    """

    pong_observer = None  # async callable(data: bytes, matched: bool, rtt_ms: float | None)

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        observer = self.pong_observer
        if frame.opcode == OP_PONG and observer is not None:
            waiting = self.pings.get(frame.data)
            rtt_ms = None if waiting is None else round((time.perf_counter() - waiting[1]) * 1000, 3)
            try:
                await observer(bytes(frame.data), waiting is not None, rtt_ms)
            except ConnectionClosed:
                pass
            except Exception:
                log.error("recording a pong failed", exc_info=True)
        return frame


def new_session_id() -> str:
    return "ses_" + secrets.token_hex(8)


def new_session_device_id() -> str:
    """The server's own name for the device in one assistance session: never
    the id the client registered, so replies under the wrong one show."""
    return "sdev_" + secrets.token_hex(8)


def http_response(status: http.HTTPStatus, body: Any, content_type: str = "application/json"):
    if isinstance(body, (bytes, str)):
        data = body.encode() if isinstance(body, str) else body
    else:
        data = (dumps(body) + "\n").encode()
    if not content_type.startswith("image/"):
        content_type += "; charset=utf-8"
    return status, [("Content-Type", content_type), ("Cache-Control", "no-store")], data


class Device:
    """A registered client connection."""

    def __init__(self, ws, registration: Dict[str, Any], assist_code: str, device_key: Optional[str]):
        self.ws = ws
        self.assist_code = assist_code
        self.session_id = new_session_id()
        self.registration = registration
        self.device_key = device_key
        self.connected_at = time.time()
        self.connected = True
        self.operator: Optional["OperatorSession"] = None
        self.frames: "collections.deque[Dict[str, Any]]" = collections.deque(maxlen=FRAME_LOG_LIMIT)
        self.pongs: "collections.deque[Dict[str, Any]]" = collections.deque(maxlen=PONG_LOG_LIMIT)
        # The reason of the server_relay_start the client was last sent in this
        # session, or None when the client has not been told to relay since its
        # last server_connected / server_disconnected.
        self.relay_reason: Optional[str] = None
        # The assistance session the client was last told of (server_connected),
        # and the last few that have ended since: an rtc_failed naming an ended
        # one comes from a peer of that session, closing late, and must not
        # start the relay of the next.
        self.assist_session: Optional[str] = None
        self.ended_sessions: "collections.deque[str]" = collections.deque(maxlen=16)
        # Screenshots rebuilt from the client's chunks: request id -> image (the last IMAGE_LIMIT).
        self.images: "collections.OrderedDict[str, Dict[str, Any]]" = collections.OrderedDict()
        self._send_lock = asyncio.Lock()

    @property
    def device_id(self) -> str:
        return text_field(self.registration, "deviceId")

    def info(self) -> Dict[str, Any]:
        reg = self.registration
        caps = field(reg, "capabilities")
        return {
            "assistCode": self.assist_code,
            "deviceId": self.device_id,
            "sessionId": self.session_id,
            "hostname": text_field(reg, "hostname"),
            "username": text_field(reg, "username"),
            "os": text_field(reg, "os"),
            "clientVersion": text_field(reg, "clientVersion"),
            "clientSource": text_field(reg, "clientSource"),
            "clientRunId": text_field(reg, "clientRunId"),
            "reconnectReason": text_field(reg, "reconnectReason"),
            "capabilities": caps if isinstance(caps, list) else [],
            "deviceKey": self.device_key,
            "connectedAt": self.connected_at,
            "operatorJoined": self.operator is not None,
        }

    def record(self, frame, message: Optional[Dict[str, Any]]) -> None:
        if isinstance(frame, str):
            entry = {"kind": "text", "message": message, "raw": frame, "data": None}
        else:
            entry = {"kind": "binary", "message": None, "raw": None,
                     "data": base64.b64encode(frame).decode("ascii")}
        entry["at"] = time.time()
        self.frames.append(entry)

    async def send(self, data) -> None:
        """Send one text (str) or binary (bytes) frame to the client."""
        async with self._send_lock:
            await self.ws.send(data)
            if isinstance(data, str):
                self._track_session(data)

    def _track_session(self, text: str) -> None:
        """Follow what the client was told about its relay, whoever sent it."""
        msg = loads_object(text)
        mtype = msg.get("type") if msg is not None else None  # the client compares types exactly
        if mtype == "server_relay_start":
            reason = msg.get("reason")
            self.relay_reason = reason if isinstance(reason, str) else ""
        elif mtype in ("server_connected", "server_disconnected"):
            self.relay_reason = None
            if self.assist_session is not None:
                self.ended_sessions.append(self.assist_session)
            session = msg.get("sessionId") if mtype == "server_connected" else None
            self.assist_session = session if isinstance(session, str) else None

    def session_ended(self, session_id: Any) -> bool:
        return isinstance(session_id, str) and session_id != self.assist_session and \
            session_id in self.ended_sessions

    async def send_frames(self, frames: List[bytes]) -> None:
        """Send several binary frames with nothing in between."""
        async with self._send_lock:
            for frame in frames:
                await self.ws.send(frame)

    async def send_json(self, obj: Dict[str, Any]) -> None:
        await self.send(dumps(obj))


class OperatorSession:
    """One operator attached to one device."""

    def __init__(self, ws, device: Device, metrics: bool):
        self.ws = ws
        self.device = device
        self.metrics = metrics
        self.session_id = new_session_id()
        self.device_id = new_session_device_id()  # "deviceId" of server_connected and the UI replies
        self.next_seq = 1
        self.ended = False
        self.screen = screen.ImageAssembler()

    async def event(self, event: str, **fields: Any) -> None:
        try:
            await self.ws.send(dumps({"event": event, **fields}))
        except ConnectionClosed:
            pass


class Options:
    def __init__(self, **kw: Any):
        self.host = kw.get("host", "127.0.0.1")
        self.port = kw.get("port", 8765)
        self.operator_port = kw.get("operator_port")
        self.ssl_context: Optional[ssl.SSLContext] = kw.get("ssl_context")
        self.ca_file: Optional[str] = kw.get("ca_file")
        self.url_host: str = kw.get("url_host", "127.0.0.1")
        self.device_key: Optional[str] = kw.get("device_key")
        self.auto_relay: bool = kw.get("auto_relay", True)
        self.pong: bool = kw.get("pong", True)
        self.ping_interval: Optional[float] = kw.get("ping_interval")
        self.register_timeout: float = kw.get("register_timeout", 30.0)
        self.operator_token: str = kw.get("operator_token") or secrets.token_hex(16)
        self.ice_servers: List[Dict[str, Any]] = list(kw.get("ice_servers") or [])
        self.web_dir: Path = Path(kw.get("web_dir") or WEB_DIR)


class DevServer:
    def __init__(self, options: Options):
        self.opt = options
        self.devices: Dict[str, Device] = {}
        self.client_server = None
        self.operator_server = None
        self._tasks: set = set()

    # ----------------------------------------------------------------- start/stop

    async def start(self) -> Dict[str, Any]:
        common = dict(compression=None, ping_interval=None, close_timeout=CLOSE_TIMEOUT,
                      max_size=MAX_MESSAGE_SIZE)
        self.client_server = await websockets.serve(
            self.client_handler, self.opt.host, self.opt.port, ssl=self.opt.ssl_context,
            process_request=self.client_http, create_protocol=ClientProtocol, **common)
        client_port = self.client_server.sockets[0].getsockname()[1]
        op_port = self.opt.operator_port
        if op_port is None:
            op_port = client_port + 1 if self.opt.port else 0
        try:
            self.operator_server = await websockets.serve(
                self.operator_handler, "127.0.0.1", op_port,
                process_request=self.operator_http, **common)
        except BaseException:
            self.client_server.close()
            await self.client_server.wait_closed()
            raise
        op_port = self.operator_server.sockets[0].getsockname()[1]
        scheme = "wss" if self.opt.ssl_context else "ws"
        url_host = self.opt.url_host
        if ":" in url_host:
            url_host = f"[{url_host}]"
        token = self.opt.operator_token
        # Programs get URLs that carry the token as their first path segment, so
        # that "<operatorURL>?code=..." and "<httpURL>/devices" work as they are.
        return {
            "event": "listening",
            "clientURL": f"{scheme}://{url_host}:{client_port}{CLIENT_PATH}",
            "operatorURL": f"ws://127.0.0.1:{op_port}/{token}{OPERATOR_PATH}",
            "httpURL": f"http://127.0.0.1:{op_port}/{token}",
            "consoleURL": f"http://127.0.0.1:{op_port}/?token={token}",
            "operatorToken": token,
            "caFile": self.opt.ca_file,
        }

    async def stop(self) -> None:
        servers = [s for s in (self.client_server, self.operator_server) if s is not None]
        for s in servers:
            s.close()
        await asyncio.gather(*(s.wait_closed() for s in servers), return_exceptions=True)

    def _spawn(self, coro) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._task_done)

    def _task_done(self, task: asyncio.Task) -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("background task failed", exc_info=task.exception())

    # ------------------------------------------------------------ client endpoint

    async def client_http(self, path: str, headers):
        if urlsplit(path).path != CLIENT_PATH:
            return http_response(http.HTTPStatus.NOT_FOUND, "not found\n", "text/plain")
        if self.opt.device_key is not None:
            given = headers.get(DEVICE_KEY_HEADER)
            if given is None or not hmac.compare_digest(given.encode(), self.opt.device_key.encode()):
                emit("client_refused", reason="device key missing" if given is None else "wrong device key")
                return http_response(http.HTTPStatus.FORBIDDEN, "device key refused\n", "text/plain")
        return None

    def _new_assist_code(self) -> str:
        while True:
            chars = [secrets.choice(_CODE_ALPHABET) for _ in range(8)]
            code = "".join(chars[:4]) + "-" + "".join(chars[4:])
            if code not in self.devices:
                return code

    async def _reject_client(self, ws, reason: str) -> None:
        emit("client_rejected", remote=_remote(ws), reason=reason)
        try:
            await ws.close(1008, reason)
        except Exception:  # the connection may already be gone
            pass

    async def client_handler(self, ws) -> None:
        try:
            first = await asyncio.wait_for(ws.recv(), self.opt.register_timeout)
        except asyncio.TimeoutError:
            await self._reject_client(ws, "no registration received")
            return
        except ConnectionClosed:
            return
        reg = loads_object(first) if isinstance(first, str) else None
        if reg is None or field(reg, "type") != "client_register":
            await self._reject_client(ws, "first message must be client_register")
            return

        device = Device(ws, reg, self._new_assist_code(), ws.request_headers.get(DEVICE_KEY_HEADER))
        self.devices[device.assist_code] = device
        device.record(first, reg)
        ws.pong_observer = lambda data, matched, rtt_ms: self._on_client_pong(device, data, matched, rtt_ms)
        pinger = None
        if self.opt.ping_interval:
            pinger = asyncio.get_running_loop().create_task(self._ping_periodically(device))
        try:
            online = {"type": "server_online", "sessionId": device.session_id,
                      "assistCode": device.assist_code}
            for key in ("hostname", "username", "os"):
                value = field(reg, key)
                if value is not None:
                    online[key] = value
            await device.send_json(online)
            emit("client_registered", assistCode=device.assist_code, sessionId=device.session_id,
                 deviceId=device.device_id, hostname=text_field(reg, "hostname"),
                 username=text_field(reg, "username"), os=text_field(reg, "os"),
                 clientVersion=text_field(reg, "clientVersion"),
                 reconnectReason=text_field(reg, "reconnectReason"),
                 deviceKey=device.device_key, remote=_remote(ws))
            async for frame in ws:
                try:
                    await self._on_client_frame(device, frame)
                except ConnectionClosed:
                    pass
                except Exception:
                    log.error("handling a frame from %s failed", device.assist_code, exc_info=True)
        except ConnectionClosed:
            pass
        except Exception:
            log.error("client session %s failed", device.assist_code, exc_info=True)
        finally:
            device.connected = False
            ws.pong_observer = None
            if pinger is not None:
                pinger.cancel()
                await asyncio.gather(pinger, return_exceptions=True)
            if self.devices.get(device.assist_code) is device:
                del self.devices[device.assist_code]
            code = ws.close_rcvd.code if ws.close_rcvd is not None else None
            op = device.operator
            if op is not None:
                device.operator = None
                self._spawn(self._end_operator_after_client(op, code))
            emit("client_disconnected", assistCode=device.assist_code, code=code)

    async def _end_operator_after_client(self, op: OperatorSession, code: Optional[int]) -> None:
        await op.event("client_closed", code=code)
        try:
            await op.ws.close(1000, "client closed")
        except Exception:
            pass

    async def _ping_periodically(self, device: Device) -> None:
        """A WebSocket ping every ping_interval seconds; a missing pong is never fatal."""
        n = 0
        while True:
            await asyncio.sleep(self.opt.ping_interval)
            n += 1
            payload = f"devserver {n}".encode()
            if payload in device.ws.pings:
                continue  # an operator's ping with this payload is still waiting for its pong
            try:
                await device.ws.ping(payload)
            except ConnectionClosed:
                return

    async def _on_client_pong(self, device: Device, data: bytes, matched: bool, rtt_ms: Optional[float]) -> None:
        encoded = base64.b64encode(data).decode("ascii")
        device.pongs.append({"data": encoded, "matched": matched, "rttMs": rtt_ms, "at": time.time()})
        op = device.operator
        if op is not None:
            await op.event("client_pong", data=encoded, matched=matched, rttMs=rtt_ms)

    async def _start_relay(self, device: Device, reason: str, by: str) -> None:
        """Tell the client to relay, once per session: a repeated request sends nothing."""
        op = device.operator
        if device.relay_reason is not None:
            if op is not None:
                await op.event("relay_already_started", reason=device.relay_reason, by=by)
            return
        await device.send_json({"type": "server_relay_start", "reason": reason})
        if op is not None:
            await op.event("relay_started", reason=reason, by=by)

    async def _on_client_frame(self, device: Device, frame) -> None:
        op = device.operator
        if isinstance(frame, bytes):
            device.record(frame, None)
            if op is None:
                return
            decoded = None
            try:
                decoded = mux.decode(frame)
            except ValueError:
                pass
            info = None
            if decoded is not None:
                info = {"kind": decoded.kind, "flags": decoded.flags, "seq": decoded.seq,
                        "request": decoded.request.hex(), "length": len(decoded.payload)}
            await op.event("client_binary", data=base64.b64encode(frame).decode("ascii"), mux=info)
            if decoded is not None and decoded.kind == mux.KIND_TERMINAL:
                await op.event("terminal_output", seq=decoded.seq,
                               data=base64.b64encode(decoded.payload).decode("ascii"))
            if decoded is not None and decoded.kind == mux.KIND_SCREEN:
                await self._screen_images(device, op, op.screen.chunk(decoded.request, decoded.seq, decoded.payload))
            return

        msg = loads_object(frame)
        device.record(frame, msg)
        mtype = field(msg, "type") if msg is not None else None
        if mtype == "metric_ping" and self.opt.pong:
            pong = {"type": "metric_pong"}
            probe_id = field(msg, "id")
            if probe_id is not None:
                pong["id"] = probe_id
            await device.send_json(pong)
        if op is not None and (op.metrics or mtype not in METRIC_TYPES):
            await op.event("client_message", message=msg, raw=frame)
        if op is not None and mtype in ("ui_frame_start", "ui_frame_end"):
            await self._screen_images(device, op, op.screen.announce(msg))
        if mtype == "rtc_failed" and device.session_ended(field(msg, "sessionId")):
            if op is not None:
                await op.event("stale_rtc_failed", sessionId=field(msg, "sessionId"))
        elif mtype == "rtc_failed" and self.opt.auto_relay:
            await self._start_relay(device, "WebRTC failed: " + text_field(msg, "reason"), "rtc_failed")

    async def _screen_images(self, device: Device, op: "OperatorSession", images) -> None:
        for image in images:
            request_id = str(image["requestId"])
            device.images.pop(request_id, None)
            device.images[request_id] = image
            while len(device.images) > IMAGE_LIMIT:
                device.images.popitem(last=False)
            info = {k: v for k, v in image.items() if k != "data"}
            await op.event("screen_image", **info)

    # ---------------------------------------------------------- operator endpoint

    def _authorize(self, path: str, headers):
        """(path without the token prefix, None) for a request that carries the
        operator token, else (None, refusal response).

        The token is accepted as the "token" query parameter, as the
        X-Vantral-Operator-Token header, or as the first path segment.
        """
        token = self.opt.operator_token.encode()
        parts = urlsplit(path)
        given = (parse_qs(parts.query).get("token") or [None])[0]
        if given is None:
            given = headers.get(TOKEN_HEADER)
        if given is not None:
            if hmac.compare_digest(given.encode(), token):
                return parts.path, None
            return None, http_response(http.HTTPStatus.FORBIDDEN, "wrong operator token\n", "text/plain")
        first, sep, rest = parts.path.lstrip("/").partition("/")
        if first and hmac.compare_digest(unquote(first).encode(), token):
            return "/" + rest, None
        return None, http_response(http.HTTPStatus.UNAUTHORIZED,
                                   "operator token required: open the console URL the server printed\n",
                                   "text/plain")

    def _static(self, name: str):
        path = self.opt.web_dir / name
        try:
            data = path.read_bytes()
        except OSError:
            hint = ("missing: run npm ci in tools/devserver/web\n" if name.startswith("node_modules/")
                    else "not found\n")
            return http_response(http.HTTPStatus.NOT_FOUND, hint, "text/plain")
        kind = mimetypes.guess_type(name)[0] or "application/octet-stream"
        if kind in ("text/javascript", "application/javascript"):
            kind = "text/javascript"
        return http_response(http.HTTPStatus.OK, data, kind)

    async def operator_http(self, path: str, headers):
        raw_path = urlsplit(path).path
        if raw_path == "/healthz":
            return http_response(http.HTTPStatus.OK, "ok", "text/plain")
        if raw_path in STATIC_FILES:
            return self._static(STATIC_FILES[raw_path])
        p, refusal = self._authorize(path, headers)
        if refusal is not None:
            return refusal
        if p == OPERATOR_PATH:
            return None
        if p in ("/", "/index.html"):
            return self._static("index.html")
        if p in STATIC_FILES:
            return self._static(STATIC_FILES[p])
        if p == "/healthz":
            return http_response(http.HTTPStatus.OK, "ok", "text/plain")
        if p == "/devices":
            return http_response(http.HTTPStatus.OK, [d.info() for d in list(self.devices.values())])
        if p == "/ice-servers":
            return http_response(http.HTTPStatus.OK, self.opt.ice_servers)
        segs = p.split("/")
        if len(segs) == 4 and segs[1] == "devices" and segs[3] in ("frames", "pongs"):
            device = self.devices.get(unquote(segs[2]).upper())
            if device is None:
                return http_response(http.HTTPStatus.NOT_FOUND, {"error": "no device with this assist code"})
            return http_response(http.HTTPStatus.OK, list(device.frames if segs[3] == "frames" else device.pongs))
        if len(segs) == 5 and segs[1] == "devices" and segs[3] == "images":
            device = self.devices.get(unquote(segs[2]).upper())
            image = device.images.get(unquote(segs[4])) if device is not None else None
            if image is None:
                return http_response(http.HTTPStatus.NOT_FOUND, {"error": "no such image"})
            kind = "image/png" if image.get("imageFormat") == "png" else "image/jpeg"
            return http_response(http.HTTPStatus.OK, image["data"], kind)
        return http_response(http.HTTPStatus.NOT_FOUND, "not found\n", "text/plain")

    async def operator_handler(self, ws) -> None:
        query = parse_qs(urlsplit(ws.path).query)
        code = (query.get("code") or [""])[0].strip().upper()
        metrics = (query.get("metrics") or ["0"])[0].lower() in ("1", "true", "yes")
        device = self.devices.get(code)
        if device is None:
            await ws.close(4404, "no device with this assist code")
            return
        if device.operator is not None:
            await ws.close(4409, "device already has an operator")
            return
        op = OperatorSession(ws, device, metrics)
        device.operator = op
        emit("operator_joined", assistCode=code, sessionId=op.session_id)
        try:
            await op.event("joined", device=device.info(), sessionId=op.session_id,
                           iceServers=self.opt.ice_servers, deviceId=op.device_id)
            try:
                await device.send_json({"type": "server_connected", "sessionId": op.session_id,
                                        "iceServers": self.opt.ice_servers, "deviceId": op.device_id})
            except ConnectionClosed:
                pass  # the client handler reports the end to the operator
            async for text in ws:
                if op.ended:
                    break
                try:
                    await self._operator_command(op, text)
                except ConnectionClosed:
                    await op.event("error", error="client connection is closed")
                except Exception as exc:
                    log.error("operator command on %s failed", code, exc_info=True)
                    await op.event("error", error=f"command failed: {exc}")
        except ConnectionClosed:
            pass
        finally:
            if device.operator is op:
                device.operator = None
            if device.connected and not op.ended:
                try:
                    await device.send_json({"type": "server_disconnected", "reason": "operator left"})
                except Exception:
                    pass
            if device.connected or op.ended:
                emit("operator_left", assistCode=code, sessionId=op.session_id,
                     reason="ended" if op.ended else "closed")

    async def _operator_command(self, op: OperatorSession, text) -> None:
        device = op.device
        cmd_obj = loads_object(text) if isinstance(text, str) else None
        if cmd_obj is None:
            await op.event("error", error="commands are JSON objects in text frames")
            return
        cmd = cmd_obj.get("cmd")
        if not device.connected:
            await op.event("error", error="client connection is closed")
            return
        if cmd == "send":
            message = cmd_obj.get("message")
            if not isinstance(message, dict):
                await op.event("error", error="send needs a message object")
                return
            await device.send_json(message)
        elif cmd == "signal":
            message = cmd_obj.get("message")
            if not isinstance(message, dict) or message.get("type") not in SIGNAL_TYPES:
                await op.event("error", error="signal needs an rtc_offer or rtc_ice_candidate message")
                return
            await device.send_json({**message, "sessionId": op.session_id})
        elif cmd == "echo":
            await op.event("echo", id=cmd_obj.get("id"))
        elif cmd == "sendRaw":
            raw = cmd_obj.get("text")
            if not isinstance(raw, str):
                await op.event("error", error="sendRaw needs a text string")
                return
            await device.send(raw)
        elif cmd in ("sendBinary", "terminalInput"):
            data = _b64(cmd_obj.get("data"))
            if data is None:
                await op.event("error", error=f"{cmd} needs base64 data")
                return
            if cmd == "sendBinary":
                await device.send(data)
            else:
                frames = mux.split_terminal(data, op.next_seq)
                op.next_seq += len(frames)
                await device.send_frames(frames)
        elif cmd in ("ping", "pong"):
            data = _b64(cmd_obj.get("data", ""))
            if data is None or len(data) > MAX_CONTROL_PAYLOAD:
                await op.event("error", error=f"{cmd} needs base64 data of at most {MAX_CONTROL_PAYLOAD} bytes")
                return
            if cmd == "pong":
                await device.ws.pong(data)
            elif data in device.ws.pings:
                await op.event("error", error="a ping with this payload is still waiting for its pong")
            else:
                await device.ws.ping(data)
        elif cmd == "relay":
            reason = cmd_obj.get("reason")
            await self._start_relay(device, reason if isinstance(reason, str) else "relay requested by operator",
                                    "operator")
        elif cmd == "end":
            reason = cmd_obj.get("reason")
            op.ended = True
            if device.operator is op:
                device.operator = None
            try:
                await device.send_json({"type": "server_disconnected",
                                        "reason": reason if isinstance(reason, str) else "operator ended the session"})
            finally:
                self._spawn(op.ws.close(1000, "session ended"))
        elif cmd == "closeClient":
            code = cmd_obj.get("code", 1000)
            reason = cmd_obj.get("reason", "")
            if not isinstance(code, int) or isinstance(code, bool) or not isinstance(reason, str):
                await op.event("error", error="closeClient needs an integer code and a text reason")
                return
            if not (code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014)
                    or 3000 <= code <= 4999):
                await op.event("error", error=f"close code {code} cannot be sent")
                return
            if len(reason.encode()) > 123:
                await op.event("error", error="close reason is longer than 123 bytes")
                return
            self._spawn(_close_quietly(device.ws, code, reason))
        elif cmd == "dropClient":
            transport = device.ws.transport
            if transport is not None:
                transport.abort()
        else:
            await op.event("error", error=f"unknown command {cmd!r}")


async def _close_quietly(ws, code: int, reason: str) -> None:
    try:
        await ws.close(code, reason)
    except Exception:
        pass


def _b64(value: Any) -> Optional[bytes]:
    if not isinstance(value, str):
        return None
    try:
        return base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        return None


def _remote(ws) -> Optional[str]:
    addr = ws.remote_address
    if not addr:
        return None
    return f"{addr[0]}:{addr[1]}"


# ------------------------------------------------------------------------ CLI

def parse_args(argv: Optional[List[str]] = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="devserver.py",
        description="Reference assistance server for Vantral clients and integration tests.")
    p.add_argument("--host", default="127.0.0.1", help="client listener address (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8765, help="client listener port (default 8765; 0 = any free port)")
    p.add_argument("--operator-port", type=int, default=None,
                   help="operator listener port on 127.0.0.1 (default port+1; 0 = any free port)")
    p.add_argument("--tls", action="store_true", help="serve the client endpoint over TLS")
    p.add_argument("--state-dir", help="where the development CA and server certificate live "
                                       "(default: a temporary directory)")
    p.add_argument("--cert-host", action="append", default=None,
                   help="name or IP address for the server certificate (repeatable; "
                        "default localhost and 127.0.0.1)")
    p.add_argument("--cert", help="server certificate chain (PEM) to use instead of a generated one")
    p.add_argument("--key", help="private key (PEM) for --cert")
    p.add_argument("--device-key", help="require this X-Vantral-Device-Key header value on client upgrades")
    p.add_argument("--no-auto-relay", action="store_true",
                   help="do not answer rtc_failed with server_relay_start")
    p.add_argument("--no-pong", action="store_true", help="do not answer metric_ping")
    p.add_argument("--ping-interval", type=float, default=None, metavar="SECONDS",
                   help="send each registered client a WebSocket ping this often (default: never)")
    p.add_argument("--register-timeout", type=float, default=30.0,
                   help="seconds a new client has to send client_register (default 30)")
    p.add_argument("--operator-token", default=None, metavar="TOKEN",
                   help="the operator token the console, the API and the operator socket require "
                        "(default: a random one, printed at start)")
    p.add_argument("--ice-server", action="append", default=[], metavar="URL[,USER,CREDENTIAL]",
                   help="an ICE server handed to the client and the console (repeatable)")
    p.add_argument("--exit-after", type=float, default=None,
                   help="stop by itself after this many seconds (for tests)")
    p.add_argument("-v", "--verbose", action="store_true", help="log connection details to stderr")
    args = p.parse_args(argv)
    if (args.cert is None) != (args.key is None):
        p.error("--cert and --key go together")
    if args.cert and not args.tls:
        args.tls = True
    if args.ping_interval is not None and not args.ping_interval > 0:
        p.error("--ping-interval must be a positive number of seconds")
    if args.operator_token is not None and not re.fullmatch(r"[A-Za-z0-9._~-]{8,128}", args.operator_token):
        p.error("--operator-token must be 8 to 128 letters, digits or ._~-")
    try:
        args.ice_servers = [parse_ice_server(text) for text in args.ice_server]
    except ValueError as exc:
        p.error(str(exc))
    for name in ("port", "operator_port"):
        value = getattr(args, name)
        if value is not None and not 0 <= value <= 65535:
            p.error(f"--{name.replace('_', '-')} must be between 0 and 65535")
    return args


def parse_ice_server(text: str) -> Dict[str, Any]:
    """"URL[,user,credential]" as an ICE server entry of server_connected."""
    parts = [part.strip() for part in text.split(",")]
    if len(parts) not in (1, 3) or not parts[0]:
        raise ValueError(f"--ice-server {text!r}: give URL or URL,user,credential")
    if not re.match(r"^(stun|stuns|turn|turns):", parts[0]):
        raise ValueError(f"--ice-server {text!r}: the URL must start with stun:, stuns:, turn: or turns:")
    entry: Dict[str, Any] = {"urls": [parts[0]]}
    if len(parts) == 3:
        entry["username"], entry["credential"] = parts[1], parts[2]
    return entry


def _url_host(args: argparse.Namespace) -> str:
    if args.tls:
        if args.cert:
            return "localhost"
        return (args.cert_host or ["localhost"])[0].strip().strip("[]")
    if args.host in ("", "0.0.0.0"):
        return "127.0.0.1"
    if args.host == "::":
        return "::1"
    return args.host


async def serve(args: argparse.Namespace) -> int:
    temp_dir = None
    ssl_context = None
    ca_file = None
    try:
        if args.tls:
            if args.cert:
                cert, key = args.cert, args.key
            else:
                if args.state_dir:
                    state_dir = Path(args.state_dir)
                else:
                    temp_dir = tempfile.mkdtemp(prefix="vantral-devserver-")
                    state_dir = Path(temp_dir)
                files = await asyncio.to_thread(
                    certs.ensure_certificates, state_dir, args.cert_host or ["localhost", "127.0.0.1"])
                cert, key, ca_file = str(files.cert), str(files.key), str(files.ca)
            ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ssl_context.load_cert_chain(cert, key)

        server = DevServer(Options(
            host=args.host, port=args.port, operator_port=args.operator_port,
            ssl_context=ssl_context, ca_file=ca_file, url_host=_url_host(args),
            device_key=args.device_key, auto_relay=not args.no_auto_relay,
            pong=not args.no_pong, ping_interval=args.ping_interval,
            register_timeout=args.register_timeout, operator_token=args.operator_token,
            ice_servers=args.ice_servers))
        try:
            listening = await server.start()
        except OSError as exc:
            print(f"devserver: cannot listen: {exc}", file=sys.stderr)
            return 1

        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        if args.exit_after is not None:
            loop.call_later(max(args.exit_after, 0.0), stop.set)

        emit(listening.pop("event"), **listening)
        await stop.wait()
        try:
            await asyncio.wait_for(server.stop(), CLOSE_TIMEOUT + 2)
        except asyncio.TimeoutError:
            log.warning("some connections did not close in time")
        emit("stopped")
        return 0
    finally:
        if temp_dir:
            shutil.rmtree(temp_dir, ignore_errors=True)


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO if args.verbose else logging.WARNING,
                        format="devserver: %(levelname)s %(name)s: %(message)s")
    if not args.verbose:
        # Handshake refusals (404, 403) and peers that vanish are normal here.
        logging.getLogger("websockets.server").setLevel(logging.ERROR)
    try:
        return asyncio.run(serve(args))
    except (RuntimeError, ValueError) as exc:
        print(f"devserver: {exc}", file=sys.stderr)
        if args.verbose:
            traceback.print_exc(file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
