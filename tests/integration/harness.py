"""Running the devserver and clients for the connection tests."""
import base64
import json
import os
import pathlib
import queue
import re
import signal
import subprocess
import threading
import time
import urllib.request


ROOT = pathlib.Path(__file__).resolve().parents[2]
DEVSERVER = ROOT / "tools" / "devserver" / "devserver.py"


class DevServer:
    """The reference server on free loopback ports, stopped at the end."""

    def __init__(self, *args, state_dir=None):
        cmd = ["/usr/bin/python3", str(DEVSERVER), "--port", "0", "--operator-port", "0", "--exit-after", "600"]
        if state_dir:
            cmd += ["--state-dir", str(state_dir)]
        self.proc = subprocess.Popen(cmd + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first:
            raise RuntimeError("devserver did not start: " + self.proc.stderr.read())
        info = json.loads(first)
        self.client_url = info["clientURL"]
        # Both carry the operator token as their first path segment.
        self.operator_url = info["operatorURL"]
        self.http_url = info["httpURL"]
        self.console_url = info["consoleURL"]
        self.operator_token = info["operatorToken"]
        self.ca_file = info["caFile"]

    def get(self, path):
        with urllib.request.urlopen(self.http_url + path, timeout=10) as r:
            return json.loads(r.read())

    def devices(self):
        return self.get("/devices")

    def frames(self, code):
        return [f for f in self.get(f"/devices/{code}/frames") if f["kind"] == "text"]

    def wait_device(self, timeout=30, predicate=lambda d: True):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [d for d in self.devices() if predicate(d)]
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError("no device registered")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


UI_REPLIES = ("ui_accepted", "ui_error", "ui_action_result", "ui_frame_start", "ui_frame_end")


class Operator:
    """An operator joined to one device through the devserver's socket.

    `device_id` is the id the server gave the device for this session (the
    "joined" event); `foreign_ui_replies` keeps every UI reply whose
    "deviceId" is another one, and wait_message fails on such a reply."""

    def __init__(self, server, code, metrics=False):
        import asyncio

        self.device_id = None
        self.foreign_ui_replies = []
        self._events = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._url = f"{server.operator_url}?code={code}" + ("&metrics=1" if metrics else "")
        ready = queue.Queue()
        self._thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self._thread.start()
        err = ready.get(timeout=20)
        if err is not None:
            raise err

    def _run(self, ready):
        import asyncio
        import websockets

        async def main():
            try:
                self._ws = await websockets.connect(self._url, max_size=None)
            except Exception as e:  # reported to the constructor
                ready.put(e)
                return
            ready.put(None)
            try:
                async for text in self._ws:
                    ev = json.loads(text)
                    if ev.get("event") == "joined":
                        self.device_id = ev.get("deviceId")
                    m = ev.get("message") if ev.get("event") == "client_message" else None
                    if m and m.get("type") in UI_REPLIES and "deviceId" in m and m["deviceId"] != self.device_id:
                        self.foreign_ui_replies.append(m)
                    self._events.put(ev)
            except Exception:  # the socket ended; the tests look at what arrived
                pass
            self._events.put(None)
            try:
                await asyncio.wait_for(self._ws.wait_closed(), 5)
            except Exception:
                pass

        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(main())

    def command(self, cmd, **fields):
        import asyncio

        fields["cmd"] = cmd
        fut = asyncio.run_coroutine_threadsafe(self._ws.send(json.dumps(fields)), self._loop)
        fut.result(timeout=10)

    def send(self, message):
        self.command("send", message=message)

    def wait_event(self, predicate, timeout=20):
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("operator event not seen")
            try:
                ev = self._events.get(timeout=left)
            except queue.Empty:
                raise AssertionError("operator event not seen")
            if ev is None:
                raise AssertionError("operator socket closed")
            if predicate(ev):
                return ev

    def wait_message(self, type_, timeout=20):
        ev = self.wait_event(lambda e: e.get("event") == "client_message"
                             and (e.get("message") or {}).get("type") == type_, timeout)
        assert not self.foreign_ui_replies, f"UI replies under another device id: {self.foreign_ui_replies}"
        return ev["message"]

    def close(self):
        import asyncio

        if self._thread.is_alive():
            try:
                asyncio.run_coroutine_threadsafe(self._ws.close(), self._loop).result(timeout=5)
            except Exception:  # already closing
                pass
        self._thread.join(timeout=5)


class RunningClient:
    """A client process whose standard output and error are collected."""

    def __init__(self, build, args, env, stdin=True):
        self.build = build
        self.proc = build.popen(args, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = []
        self.err = []
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._collect, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._collect, args=(self.proc.stderr, self.err), daemon=True)]
        for t in self._threads:
            t.start()

    def _collect(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self._lock:
                into.append(raw.decode("utf-8", "replace"))

    def stdout(self):
        with self._lock:
            return "".join(self.out)

    def stderr(self):
        with self._lock:
            return "".join(self.err)

    def wait_out(self, pattern, timeout=30, stream="out"):
        deadline = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < deadline:
            text = self.stdout() if stream == "out" else self.stderr()
            m = rx.search(text)
            if m:
                return m
            if self.proc.poll() is not None:
                time.sleep(0.3)
                text = self.stdout() if stream == "out" else self.stderr()
                m = rx.search(text)
                if m:
                    return m
                raise AssertionError(f"client exited ({self.proc.returncode}) before {pattern!r}:\n"
                                     f"{self.stdout()}\n---\n{self.stderr()}")
            time.sleep(0.05)
        raise AssertionError(f"{pattern!r} not seen:\n{self.stdout()}\n---\n{self.stderr()}")

    def wait_err(self, pattern, timeout=30):
        return self.wait_out(pattern, timeout, stream="err")

    def type(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_exit(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.join(timeout=5)


def b64(data):
    return base64.b64encode(data).decode()
