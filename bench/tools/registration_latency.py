#!/usr/bin/python3
"""Measures how soon a client registers after its WebSocket upgrade.

A minimal loopback server notes when the upgrade request arrives, when the
upgrade is done (its handler starts) and when the first frame (the
registration) arrives; the client is started N times and stopped after
registering. Prints the median and the worst of both gaps in milliseconds.

    /usr/bin/python3 bench/tools/registration_latency.py build/linux/src/client/vantral-client [runs]
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import websockets


async def main(client, runs):
    marks = []
    current = {}

    def on_request(path, headers):
        current["request"] = time.perf_counter()
        return None

    async def handler(ws, path):
        current["upgraded"] = time.perf_counter()
        await ws.recv()
        current["registered"] = time.perf_counter()
        marks.append(dict(current))
        await ws.close(1000)

    async with websockets.serve(handler, "127.0.0.1", 0, process_request=on_request, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            for _ in range(runs):
                proc = await asyncio.create_subprocess_exec(
                    client, "--server", f"ws://127.0.0.1:{port}/ws/client", "--device-id-file",
                    os.path.join(d, "id"), "--allow-sleep", "--no-stdin", "--quiet",
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                await proc.wait()
    upgrade = [(m["registered"] - m["upgraded"]) * 1000 for m in marks]
    request = [(m["registered"] - m["request"]) * 1000 for m in marks]
    print(json.dumps({
        "runs": len(marks),
        "upgrade_to_registration_ms": {"median": round(statistics.median(upgrade), 3), "max": round(max(upgrade), 3)},
        "request_to_registration_ms": {"median": round(statistics.median(request), 3), "max": round(max(request), 3)},
    }))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 20))
