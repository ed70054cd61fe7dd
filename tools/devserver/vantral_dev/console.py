"""Interactive operator console for the Vantral development server.

    python3 tools/devserver/operator.py --code XXXX-XXXX --url <operatorURL the server printed>

The server's "operatorURL" carries the operator token; with another URL give
the token with --token.

This console has no WebRTC: once joined it starts the server's WebSocket
relay (as /relay does) unless --no-auto-relay is given. The client starts its
shell with the first line typed after that.

Terminal output of the client goes to standard output as raw bytes; events
and notices go to standard error. Lines read from standard input:

    /relay [reason]        ask the client to relay through the WebSocket (done on join)
    /end [reason]          end the assistance session
    /send <json>           send one message object to the client
    /raw <text>            send a text frame exactly as typed
    /resize <cols> <rows>  send operator_resize
    /capture [maxWidth] [jpeg|png] [quality]   take a screenshot (saved to --save-dir)
    /click <x> <y> [left|right|center]         click at a point of the last screenshot
    /dclick <x> <y>        double-click there
    /move <x> <y>          move the pointer there
    /scroll <x> <y> <dx> <dy>                  wheel steps there (dy > 0 scrolls down)
    /key <name> [modifier ...]                 tap a key (enter, tab, f5, a ...) with modifiers
    /type <text>           type a text
    /uicancel <requestId>  cancel a screen request
    /close [code] [reason] close the client's connection
    /drop                  cut the client's connection without a close frame
    /quit                  leave (the client is told "operator left")
    /help                  this list

Any other line is typed into the client's terminal, followed by Enter ("\\r").
At the end of standard input the console waits --linger seconds, then leaves.
"""
import argparse
import asyncio
import base64
import json
import os
import sys
import itertools
import threading
import urllib.request
from urllib.parse import parse_qs, quote, urlencode, urlsplit

import websockets
from websockets.exceptions import ConnectionClosed

AUTO_RELAY_REASON = "operator console has no WebRTC"
OPERATOR_PATH = "/ws/operator"
TOKEN_HEADER = "X-Vantral-Operator-Token"
HELP = __doc__.split("Lines read from standard input:", 1)[1].split("Any other line", 1)[0].rstrip()


def note(text: str) -> None:
    sys.stderr.write("*** " + text + "\n")
    sys.stderr.flush()


def compact(obj) -> str:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def show_event(ev: dict, metrics: bool = False) -> None:
    kind = ev.get("event")
    if kind == "terminal_output":
        try:
            data = base64.b64decode(ev.get("data") or "")
        except ValueError:
            return
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    elif kind == "joined":
        d = ev.get("device") or {}
        note(f"joined {d.get('assistCode')}: {d.get('hostname')} / {d.get('username')} / {d.get('os')} "
             f"(device {d.get('deviceId')}, client {d.get('clientVersion')})")
    elif kind == "client_message":
        note("client: " + (ev.get("raw") or ""))
    elif kind == "client_binary":
        info = ev.get("mux")
        if info and info.get("kind") in (1, 3):
            return  # shown as terminal output, or saved as a screenshot
        size = len(base64.b64decode(ev.get("data") or ""))
        if info:
            note(f"client binary: {size} bytes, mux kind {info.get('kind')} seq {info.get('seq')}")
        else:
            note(f"client binary: {size} bytes (not a mux frame)")
    elif kind == "screen_image":
        return  # saved and reported by save_image
    elif kind == "relay_started":
        note("relay on: the shell is reached over the WebSocket relay; the first line you type starts it")
    elif kind == "relay_already_started":
        note("relay already on")
    elif kind == "client_pong":
        if not metrics:
            return
        note(f"client pong: {base64.b64decode(ev.get('data') or '')!r}"
             + ("" if ev.get("matched") else " (answers no ping)"))
    elif kind == "client_closed":
        note(f"client connection closed (code {ev.get('code')})")
    elif kind == "error":
        note("error: " + str(ev.get("error")))
    else:
        note(compact(ev))


_request_ids = itertools.count(1)


def _ui(action: str, **fields):
    message = {"type": "ui_request", "requestId": f"op-{os.getpid()}-{next(_request_ids)}", "action": action}
    message.update(fields)
    return {"cmd": "send", "message": message}


def _ints(words, n, usage):
    if len(words) < n:
        raise ValueError(usage)
    try:
        return [int(w) for w in words[:n]]
    except ValueError:
        raise ValueError(usage) from None


def parse_screen(name: str, rest: str):
    """The ui_request command for a screen line, or None when name is not one."""
    words = rest.split()
    if name == "/capture":
        fields = {}
        for w in words:
            if w.lower() in ("jpeg", "jpg", "png"):
                fields["imageFormat"] = w.lower()
            elif w.isdigit() and "maxWidth" not in fields:
                fields["maxWidth"] = int(w)
            elif w.isdigit():
                fields["jpegQuality"] = int(w)
            else:
                raise ValueError("usage: /capture [maxWidth] [jpeg|png] [quality]")
        return _ui("capture", **fields)
    if name in ("/click", "/dclick"):
        x, y = _ints(words, 2, f"usage: {name} <x> <y>" + (" [left|right|center]" if name == "/click" else ""))
        if name == "/dclick":
            return _ui("double_click", x=x, y=y, button="left")
        return _ui("click", x=x, y=y, button=words[2] if len(words) > 2 else "left", clicks=1)
    if name == "/move":
        x, y = _ints(words, 2, "usage: /move <x> <y>")
        return _ui("move", x=x, y=y)
    if name == "/scroll":
        x, y, dx, dy = _ints(words, 4, "usage: /scroll <x> <y> <dx> <dy>")
        return _ui("scroll", x=x, y=y, deltaX=dx, deltaY=dy)
    if name == "/key":
        if not words:
            raise ValueError("usage: /key <name> [modifier ...]")
        return _ui("key", key=words[0], modifiers=words[1:])
    if name == "/type":
        if not rest:
            raise ValueError("usage: /type <text>")
        return _ui("text", text=rest)
    if name == "/uicancel":
        if len(words) != 1:
            raise ValueError("usage: /uicancel <requestId>")
        return {"cmd": "send", "message": {"type": "ui_cancel", "requestId": words[0]}}
    return None


def save_image(http_base: str, code: str, ev: dict, save_dir: str, headers=None) -> None:
    """Fetch a rebuilt screenshot from the server and save it."""
    request_id = str(ev.get("requestId"))
    ext = "png" if ev.get("imageFormat") == "png" else "jpg"
    url = f"{http_base}/devices/{quote(code)}/images/{quote(request_id)}"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as resp:
            data = resp.read()
    except OSError as exc:
        note(f"screenshot {request_id}: cannot fetch it: {exc}")
        return
    path = os.path.join(save_dir, f"screen-{request_id}.{ext}")
    with open(path, "wb") as f:
        f.write(data)
    check = "digest ok" if ev.get("verified") else "DIGEST MISMATCH"
    note(f"screenshot saved: {path} ({len(data)} bytes, {check})")


def parse_line(line: bytes):
    """The operator command for one input line, or a text to show, or None."""
    body = line.rstrip(b"\r\n")
    if not body.startswith(b"/"):
        return {"cmd": "terminalInput", "data": base64.b64encode(body + b"\r").decode("ascii")}
    text = body.decode("utf-8", "replace")
    name, _, rest = text.partition(" ")
    rest = rest.strip()
    if name == "/relay":
        return {"cmd": "relay", "reason": rest or "relay requested by operator"}
    if name == "/end":
        return {"cmd": "end", "reason": rest or "operator ended the session"}
    if name == "/send":
        try:
            message = json.loads(rest)
        except ValueError as exc:
            return f"not JSON: {exc}"
        if not isinstance(message, dict):
            return "/send needs a JSON object"
        return {"cmd": "send", "message": message}
    if name == "/raw":
        return {"cmd": "sendRaw", "text": rest}
    if name == "/resize":
        try:
            cols, rows = (int(v) for v in rest.split())
        except ValueError:
            return "usage: /resize <cols> <rows>"
        return {"cmd": "send", "message": {"type": "operator_resize", "cols": cols, "rows": rows}}
    try:
        screen_cmd = parse_screen(name, rest)
    except ValueError as exc:
        return str(exc)
    if screen_cmd is not None:
        return screen_cmd
    if name == "/close":
        code_text, _, reason = rest.partition(" ")
        try:
            code = int(code_text) if code_text else 1000
        except ValueError:
            return "usage: /close [code] [reason]"
        return {"cmd": "closeClient", "code": code, "reason": reason}
    if name == "/drop":
        return {"cmd": "dropClient"}
    if name == "/quit":
        return None
    if name == "/help":
        return HELP
    return f"unknown command {name}; /help lists them"


def http_base_of(url: str) -> str:
    """The server's HTTP base for an operator socket URL: the same host, and the
    path before "/ws/operator" (which holds the token when the URL carries it)."""
    parts = urlsplit(url)
    path = parts.path
    if path.endswith(OPERATOR_PATH):
        path = path[: -len(OPERATOR_PATH)]
    return ("https" if parts.scheme == "wss" else "http") + "://" + parts.netloc + path.rstrip("/")


def start_stdin_reader(loop: asyncio.AbstractEventLoop, queue: asyncio.Queue) -> None:
    """Feed lines of standard input into queue; None marks the end.

    Reads the file descriptor directly: a thread blocked in the buffered
    reader would hold its lock at interpreter exit and abort the process.
    """
    def run():
        pending = b""
        try:
            while True:
                chunk = os.read(0, 65536)
                if not chunk:
                    break
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    loop.call_soon_threadsafe(queue.put_nowait, line + b"\n")
        except OSError:
            pass
        try:
            if pending:
                loop.call_soon_threadsafe(queue.put_nowait, pending)
            loop.call_soon_threadsafe(queue.put_nowait, None)
        except RuntimeError:
            pass  # the loop is gone

    threading.Thread(target=run, name="stdin", daemon=True).start()


async def run(args: argparse.Namespace) -> int:
    query = {"code": args.code}
    if args.metrics:
        query["metrics"] = "1"
    url = args.url + ("&" if "?" in args.url else "?") + urlencode(query)
    http_base = http_base_of(args.url)
    headers = {}
    token = args.token or (parse_qs(urlsplit(args.url).query).get("token") or [None])[0]
    if token:
        headers[TOKEN_HEADER] = token
    try:
        ws = await websockets.connect(url, compression=None, ping_interval=None, open_timeout=10,
                                      extra_headers=headers)
    except (OSError, websockets.exceptions.InvalidHandshake, asyncio.TimeoutError) as exc:
        note(f"cannot connect to {args.url}: {exc}")
        return 1

    # Typed lines wait until the session is joined and, unless told otherwise,
    # the relay is asked for: before the relay the client drops terminal input.
    joined = asyncio.Event()

    async def receive():
        try:
            async for text in ws:
                try:
                    ev = json.loads(text)
                except (TypeError, ValueError):
                    note(f"unexpected frame from the server: {text!r}")
                    continue
                if not isinstance(ev, dict):
                    continue
                show_event(ev, args.metrics)
                if ev.get("event") == "screen_image":
                    await asyncio.to_thread(save_image, http_base, args.code, ev, args.save_dir, headers)
                if ev.get("event") == "joined" and not joined.is_set():
                    if args.auto_relay:
                        await ws.send(compact({"cmd": "relay", "reason": AUTO_RELAY_REASON}))
                    else:
                        note("no relay yet: type /relay to reach the client's shell (this console has no WebRTC)")
                    joined.set()
        except ConnectionClosed:
            pass
        note(f"operator connection closed (code {ws.close_code}, {ws.close_reason or 'no reason'})")

    async def send_input():
        queue: asyncio.Queue = asyncio.Queue()
        start_stdin_reader(asyncio.get_running_loop(), queue)
        await joined.wait()
        while True:
            line = await queue.get()
            if line is None:
                await asyncio.sleep(args.linger)
                return
            cmd = parse_line(line)
            if cmd is None:
                return
            if isinstance(cmd, str):
                note(cmd)
                continue
            await ws.send(compact(cmd))

    receiver = asyncio.create_task(receive())
    sender = asyncio.create_task(send_input())
    try:
        await asyncio.wait({receiver, sender}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        sender.cancel()
        await ws.close()
        try:
            await asyncio.wait_for(receiver, 5)
        except (asyncio.TimeoutError, asyncio.CancelledError):
            pass
    return 4 if ws.close_code in (4404, 4409) else 0


def main() -> int:
    p = argparse.ArgumentParser(prog="operator.py", description="Operator console for the Vantral development server.",
                                epilog="Commands:" + HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--code", required=True, help="assist code of the device, XXXX-XXXX")
    p.add_argument("--url", default="ws://127.0.0.1:8766/ws/operator",
                   help="operator endpoint of the server (its printed operatorURL carries the token)")
    p.add_argument("--token", default=None, help="the operator token, when the URL does not carry it")
    p.add_argument("--metrics", action="store_true", help="also show metric_ping, metric_report and WebSocket pongs")
    p.add_argument("--no-auto-relay", dest="auto_relay", action="store_false",
                   help="do not start the WebSocket relay on joining (/relay starts it)")
    p.add_argument("--save-dir", default=".", help="where screenshots are saved (default: the current directory)")
    p.add_argument("--linger", type=float, default=1.0,
                   help="seconds to keep showing output after standard input ends (default 1)")
    args = p.parse_args()
    try:
        return asyncio.run(run(args))
    except KeyboardInterrupt:
        return 130

