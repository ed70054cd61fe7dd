#!/usr/bin/python3
"""Terminal path measurements on loopback, with this script as the server.

(a) keystroke-to-echo latency: one byte sent as a relay frame until its echo
    comes back as a relay frame, against the same byte written straight into
    a pty running the same shell (the kernel's echo): the difference is what
    the client adds.
(b) output throughput: a shell command that prints N MB, read through the
    client's relay against read straight from a pty.

    /usr/bin/python3 bench/tools/terminal_bench.py build/linux/src/client/vantral-client [keystrokes] [megabytes]
"""
import asyncio
import json
import os
import pty
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import websockets

MAGIC = b"VT2\x00"


def mux(seq, payload):
    return MAGIC + bytes([1, 1, 0, 0]) + struct.pack(">II", seq, len(payload)) + bytes(16) + payload


def unmux(frame):
    return frame[32:]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def raw_pty(keys, megabytes):
    """The same measurements straight on a pty running /bin/sh."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/sh", ["/bin/sh"])
    time.sleep(0.3)
    os.read(fd, 65536)
    lat = []
    for i in range(keys):
        ch = b"abcdefghij"[i % 10:i % 10 + 1]
        t = time.perf_counter()
        os.write(fd, ch)
        got = b""
        while ch not in got:
            got += os.read(fd, 64)
        lat.append((time.perf_counter() - t) * 1000)
    os.write(fd, b"\x15")  # drop the typed line
    cmd = f"head -c {megabytes * 1000000} /dev/zero | tr '\\0' x; echo; echo END$((1+1))\n".encode()
    os.write(fd, cmd)
    total, t, tail = 0, time.perf_counter(), b""
    while b"END2" not in tail:
        chunk = os.read(fd, 65536)
        total += len(chunk)
        tail = (tail + chunk)[-16:]
    rate = total / (time.perf_counter() - t) / 1e6
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return lat, rate


async def via_client(client, keys, megabytes):
    result = {}
    done = asyncio.Event()

    async def handler(ws, path):
        await ws.recv()  # registration
        await ws.send(json.dumps({"type": "server_online", "sessionId": "s", "assistCode": "BNCH-0001",
                                  "hostname": "h", "username": "u", "os": "linux"}))
        await ws.send(json.dumps({"type": "server_connected", "sessionId": "s2", "iceServers": []}))
        await ws.send(json.dumps({"type": "server_relay_start", "reason": "bench"}))
        seq = 0
        inbox = asyncio.Queue()

        async def reader():
            async for m in ws:
                if isinstance(m, bytes):
                    await inbox.put(unmux(m))
                elif json.loads(m).get("type") == "metric_ping":
                    await ws.send(json.dumps({"type": "metric_pong", "id": json.loads(m)["id"]}))

        task = asyncio.create_task(reader())

        async def send(data):
            nonlocal seq
            seq += 1
            await ws.send(mux(seq, data))

        await send(b"echo ready$((1+1))\r")
        got = b""
        while b"ready2" not in got:
            got += await inbox.get()
        lat = []
        for i in range(keys):
            ch = b"abcdefghij"[i % 10:i % 10 + 1]
            t = time.perf_counter()
            await send(ch)
            got = b""
            while ch not in got:
                got += await inbox.get()
            lat.append((time.perf_counter() - t) * 1000)
        await send(b"\x15")
        await send(f"head -c {megabytes * 1000000} /dev/zero | tr '\\0' x; echo; echo END$((1+1))\r".encode())
        total, t, tail = 0, time.perf_counter(), b""
        while b"END2" not in tail:
            chunk = await inbox.get()
            total += len(chunk)
            tail = (tail + chunk)[-16:]
        result["lat"] = lat
        result["rate"] = total / (time.perf_counter() - t) / 1e6
        task.cancel()
        done.set()
        await ws.close()

    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, SHELL="/bin/sh")
            proc = await asyncio.create_subprocess_exec(
                client, "--server", f"ws://127.0.0.1:{port}/ws/client", "--device-id-file", os.path.join(d, "id"),
                "--allow-sleep", "--no-stdin", "--quiet", env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            await asyncio.wait_for(done.wait(), 600)
            proc.kill()
            await proc.wait()
    return result["lat"], result["rate"]


def main():
    client = sys.argv[1]
    keys = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    raw_lat, raw_rate = raw_pty(keys, megabytes)
    lat, rate = asyncio.run(via_client(client, keys, megabytes))
    print(json.dumps({
        "keystrokes": keys,
        "raw_pty_echo_ms": {"median": round(statistics.median(raw_lat), 3), "p99": round(pct(raw_lat, 0.99), 3)},
        "client_relay_echo_ms": {"median": round(statistics.median(lat), 3), "p99": round(pct(lat, 0.99), 3)},
        "added_median_ms": round(statistics.median(lat) - statistics.median(raw_lat), 3),
        "output_MBps": {"raw_pty": round(raw_rate, 1), "client_relay": round(rate, 1),
                        "ratio": round(rate / raw_rate, 3)},
    }, indent=1))


if __name__ == "__main__":
    main()
