"""Structured tasks end to end, against the reference server."""
import base64
import hashlib
import os
import signal
import time

import pytest

from harness import DevServer, Operator, RunningClient
from test_connection import online, session_args

# Each case starts the client and the reference server, some more than once.
pytestmark = pytest.mark.cost(linux=6, windows=8)


@pytest.fixture
def server():
    s = DevServer()
    yield s
    s.stop()


def task(dev, task_id, command, timeout_ms=20000, payload=None):
    return {"type": "task_start", "taskId": task_id, "command": command, "timeoutMs": timeout_ms,
            "deviceId": dev["deviceId"],
            "payloadHash": hashlib.sha256((payload or command).encode()).hexdigest()}


def start_when_idle(op, request):
    """Sends a task request; while the previous task is still being cleaned up
    (it is refused as already running), sends it again."""
    for _ in range(100):
        op.send(request)
        ev = op.wait_event(lambda e: e.get("event") == "client_message" and (e.get("message") or {}).get("type")
                           in ("task_started", "task_rejected", "task_completed")
                           and e["message"].get("taskId") == request["taskId"])
        m = ev["message"]
        if m["type"] != "task_rejected" or m["error"] != "another task is already running":
            return m
        time.sleep(0.05)
    raise AssertionError("the previous task never finished its clean-up")


def long_command(client):
    return "ping -n 60 127.0.0.1 >nul" if client.windows else "sleep 60"


def start_client(client, home, env, server):
    c = RunningClient(client, session_args(client, home, server.client_url, "--no-stdin", "--task-data-dir",
                                           client.path(home / "tasks")), env, stdin=False)
    dev = online(server, c)
    return c, dev, Operator(server, dev["assistCode"])


def test_task_runs_once_and_replays(client, home, env, server):
    c, dev, op = start_client(client, home, env, server)
    try:
        op.send(task(dev, "task-echo", "echo vantral-task"))
        started = op.wait_message("task_started")
        assert started == {"type": "task_started", "taskId": "task-echo", "deviceId": dev["deviceId"]}
        out = op.wait_message("task_output")
        assert out["seq"] == 1 and out["stream"] == "stdout"
        assert b"vantral-task" in base64.b64decode(out["data"])
        done = op.wait_message("task_completed")
        assert done == {"type": "task_completed", "taskId": "task-echo", "deviceId": dev["deviceId"],
                        "status": "succeeded", "exitCode": 0}
        op.send(task(dev, "task-echo", "echo vantral-task"))  # repeated: the stored result, no new run
        assert op.wait_message("task_completed") == done
        op.send(task(dev, "task-echo", "echo other"))
        assert op.wait_message("task_rejected")["error"] == "task id payload conflict"
        start_when_idle(op, task(dev, "task-three", "exit 3"))
        failed = op.wait_message("task_completed")
        assert failed["status"] == "failed" and failed["exitCode"] == 3 and failed["error"] == "process failed"
        time.sleep(0.5)
        frames = [f["message"] for f in server.frames(dev["assistCode"])]
        assert sum(1 for m in frames if m["type"] == "task_started" and m["taskId"] == "task-echo") == 1
    finally:
        op.close()
        c.stop()


def test_cancel_time_limit_and_one_at_a_time(client, home, env, server):
    c, dev, op = start_client(client, home, env, server)
    try:
        op.send(task(dev, "task-long", long_command(client)))
        op.wait_message("task_started")
        op.send(task(dev, "task-other", "echo x"))
        assert op.wait_message("task_rejected")["error"] == "another task is already running"
        op.send({"type": "task_cancel", "taskId": "task-other"})  # not current: nothing
        op.send({"type": "task_cancel", "taskId": "task-long"})
        assert op.wait_message("task_completed")["status"] == "cancelled"
        start_when_idle(op, task(dev, "task-slow", long_command(client), timeout_ms=1500))
        done = op.wait_message("task_completed")
        assert done["taskId"] == "task-slow" and done["status"] == "timed_out"
    finally:
        op.close()
        c.stop()


def test_invalid_and_foreign_requests(client, home, env, server):
    c, dev, op = start_client(client, home, env, server)
    try:
        for bad in [dict(task(dev, "task-x", "echo"), timeoutMs=99), dict(task(dev, "job-1", "echo")),
                    dict(task(dev, "task-y", "echo"), deviceId="dev_" + "f" * 32)]:
            op.send(bad)
            r = op.wait_message("task_rejected")
            assert r["error"] == "invalid task request" and r["taskId"] == bad["taskId"]
        c.wait_err(r"structured task job-1 rejected: invalid task request")
    finally:
        op.close()
        c.stop()


def test_a_killed_client_reports_unknown_after_restart(client, home, env, server):
    c, dev, op = start_client(client, home, env, server)
    request = task(dev, "task-crash", long_command(client))
    try:
        op.send(request)
        op.wait_message("task_started")
        c.proc.kill()  # ended from outside while the task runs
        c.wait_exit()
    finally:
        op.close()
    c2, dev2, op2 = start_client(client, home, env, server)
    try:
        op2.send(request)
        done = op2.wait_message("task_completed")
        assert done["status"] == "unknown"
        assert done["error"] == "client restarted before terminal state was confirmed"
        assert "exitCode" not in done
        time.sleep(0.5)
        frames = [f["message"] for f in server.frames(dev2["assistCode"])]
        assert not any(m["type"] == "task_started" for m in frames)
    finally:
        op2.close()
        c2.stop()


def test_look_alike_ids_after_a_restart(client, home, env, server):
    """An id holding ".json.corrupt-" is an ordinary task after a restart, and an
    id that differs from a known one only in letter case is refused as a
    conflict (on a case-insensitive file system the two would share a file)."""
    c, dev, op = start_client(client, home, env, server)
    marker = task(dev, "task-a.json.corrupt-b", "echo marker")
    try:
        op.send(marker)
        first = op.wait_message("task_completed")
        assert first["taskId"] == marker["taskId"] and first["status"] == "succeeded"
        assert start_when_idle(op, task(dev, "task-Case", "echo case"))["type"] == "task_started"
        assert op.wait_message("task_completed")["taskId"] == "task-Case"
        op.send(task(dev, "task-case", "echo case"))
        rejected = op.wait_message("task_rejected")
        assert rejected == {"type": "task_rejected", "taskId": "task-case", "deviceId": dev["deviceId"],
                            "status": "failed", "error": "task id payload conflict"}
    finally:
        op.close()
        c.stop()
    c2, dev2, op2 = start_client(client, home, env, server)
    try:
        op2.send(marker)  # the stored result again, not a second run
        assert op2.wait_message("task_completed") == first
        op2.send(task(dev2, "task-CASE", "echo other"))
        assert op2.wait_message("task_rejected")["error"] == "task id payload conflict"
        # "task-a" has no record: the other task's name does not stand for it.
        assert start_when_idle(op2, task(dev2, "task-a", "echo plain"))["type"] == "task_started"
        assert op2.wait_message("task_completed")["status"] == "succeeded"
        time.sleep(0.5)
        frames = [f["message"] for f in server.frames(dev2["assistCode"])]
        assert [m["taskId"] for m in frames if m["type"] == "task_started"] == ["task-a"]
    finally:
        op2.close()
        c2.stop()
