"""Crash safety of structured tasks: the client is killed at random points
while tasks start, run and finish, then started again and asked the same
requests. Every journal record must decode, no task may run twice, and a
task whose end was not recorded must come back "unknown"."""
import asyncio
import hashlib
import json
import os
import pathlib
import random
import subprocess
import tempfile

import pytest
import websockets

ITERATIONS = int(os.environ.get("VANTRAL_CRASH_ITERATIONS", "200"))


def request(device, n, ran_log):
    command = f"echo {n} >> {ran_log}; sleep 0.0{n % 10}"
    return {"type": "task_start", "taskId": f"task-{n}", "command": command, "timeoutMs": 10000,
            "deviceId": device, "payloadHash": hashlib.sha256(command.encode()).hexdigest()}


class Server:
    """Registers each client, then sends it the queued requests and collects replies."""

    def __init__(self):
        self.replies = asyncio.Queue()
        self.device = None
        self.requests = []

    async def handler(self, ws, path):
        reg = json.loads(await ws.recv())
        self.device = reg["deviceId"]
        await ws.send(json.dumps({"type": "server_online", "sessionId": "s", "assistCode": "CRSH-0001",
                                  "hostname": "h", "username": "u", "os": "linux"}))
        for r in self.requests:
            await ws.send(json.dumps(r))
        try:
            async for text in ws:
                m = json.loads(text)
                if m["type"] == "metric_ping":
                    await ws.send(json.dumps({"type": "metric_pong", "id": m["id"]}))
                elif m["type"].startswith("task_"):
                    await self.replies.put(m)
        except websockets.ConnectionClosed:
            pass


async def crash_loop(client, work):
    server = Server()
    counts = {"killed_running": 0, "completed_before_kill": 0, "unknown_after_restart": 0, "replayed": 0,
              "first_run_after_restart": 0}
    async with websockets.serve(server.handler, "127.0.0.1", 0, compression=None) as srv:
        port = srv.sockets[0].getsockname()[1]
        args = [client, "--server", f"ws://127.0.0.1:{port}/ws/client", "--device-id-file", str(work / "id"),
                "--task-data-dir", str(work / "data"), "--allow-sleep", "--no-stdin", "--quiet"]
        env = dict(os.environ, SHELL="/bin/sh")
        rng = random.Random(1234)
        ran_log = work / "ran.log"

        async def run_client(requests, kill_after=None):
            server.requests = requests
            while not server.replies.empty():
                server.replies.get_nowait()
            proc = await asyncio.create_subprocess_exec(*args, env=env, stdout=subprocess.DEVNULL,
                                                        stderr=subprocess.DEVNULL)
            replies = []
            try:
                if kill_after is not None:
                    await asyncio.sleep(kill_after)
                    proc.kill()
                else:
                    while not any(r["type"] in ("task_completed", "task_rejected") for r in replies):
                        replies.append(await asyncio.wait_for(server.replies.get(), 20))
                    proc.kill()
            finally:
                await proc.wait()
            while not server.replies.empty():
                replies.append(server.replies.get_nowait())
            return replies

        for n in range(ITERATIONS):
            # First start: the device id is needed for the request.
            if server.device is None:
                await run_client([], kill_after=0.3)
            req = request(server.device, n, ran_log)
            replies = await run_client([req], kill_after=rng.uniform(0.0, 0.25))
            if any(r["type"] == "task_completed" for r in replies):
                counts["completed_before_kill"] += 1
            elif any(r["type"] == "task_started" for r in replies):
                counts["killed_running"] += 1
            again = await run_client([req])
            final = [r for r in again if r["type"] in ("task_completed", "task_rejected")][-1]
            assert final["type"] == "task_completed", final
            if final["status"] == "unknown":
                assert final["error"] == "client restarted before terminal state was confirmed", final
                counts["unknown_after_restart"] += 1
            else:
                assert final["status"] == "succeeded", final
                counts["replayed"] += 1
            # A task that was acknowledged before the kill is never started again
            # (one killed before its request was saved runs now, for the first time).
            if any(r["type"] == "task_started" for r in replies):
                assert not any(r["type"] == "task_started" for r in again), again
            else:
                counts["first_run_after_restart"] += 1
    return counts


@pytest.mark.cost(linux=34)
def test_killed_clients_never_run_a_task_twice(client, tmp_path):
    if client.windows:
        pytest.skip("hundreds of restarts: run on the Linux build")
    work = tmp_path
    counts = asyncio.run(crash_loop(str(client.exe), work))
    ran = (work / "ran.log").read_text().split() if (work / "ran.log").exists() else []
    assert len(ran) == len(set(ran)), "a task ran twice"
    # Every record decodes and is settled after the repeats.
    records = list((work / "data" / "tasks").glob("task-*.json"))
    assert len(records) == ITERATIONS
    for path in records:
        rec = json.loads(path.read_text())
        assert rec["status"] in ("succeeded", "unknown", "failed", "cancelled", "timed_out"), rec
    print("crash-safety:", json.dumps(dict(counts, iterations=ITERATIONS, ran=len(ran))))
    assert counts["killed_running"] + counts["completed_before_kill"] > 0
