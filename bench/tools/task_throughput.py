#!/usr/bin/python3
"""Throughput of a task's standard output streamed as "task_output" messages
to a loopback WebSocket sink, with the client's CPU time and resident memory.
The sink parses frames by their headers only (bench/tools/raw_ws_sink.py), so
it reads at socket speed. With --slow it reads slowly, to show that
back-pressure reaches the command and the client's memory stays flat.

    /usr/bin/python3 bench/tools/task_throughput.py build/linux/src/client/vantral-client [MiB] [--slow]
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_ws_sink import RawSink  # noqa: E402


def proc_stats(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    return cpu, rss


def main(client, mib, slow):
    sink = RawSink()
    with tempfile.TemporaryDirectory() as d:
        proc = subprocess.Popen([client, "--server", f"ws://127.0.0.1:{sink.port}/ws/client", "--device-id-file",
                                 os.path.join(d, "id"), "--task-data-dir", os.path.join(d, "tasks"), "--allow-sleep",
                                 "--no-stdin", "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sink.accept()
            _, _, reg = sink.next_frame()
            device = json.loads(reg)["deviceId"]
            sink.send_text({"type": "server_online", "sessionId": "s", "assistCode": "TPUT-0001", "hostname": "h",
                            "username": "u", "os": "linux"})
            command = f"head -c {mib * 1048576} /dev/zero"
            sink.send_text({"type": "task_start", "taskId": "task-bench", "command": command, "timeoutMs": 7200000,
                            "deviceId": device, "payloadHash": hashlib.sha256(command.encode()).hexdigest()})
            frames = wire = 0
            start = cpu0 = None
            rss = []
            while True:
                op, size, payload = sink.next_frame()
                if payload is None:  # a bulk task_output message
                    if start is None:
                        start, cpu0 = time.perf_counter(), proc_stats(proc.pid)[0]
                    frames += 1
                    wire += size
                    if frames % 2000 == 0:
                        rss.append(proc_stats(proc.pid)[1])
                    if slow:
                        time.sleep(0.002)
                    continue
                m = json.loads(payload)
                if m["type"] == "metric_ping":
                    sink.send_text({"type": "metric_pong", "id": m["id"]})
                elif m["type"] == "task_completed":
                    elapsed = time.perf_counter() - start
                    cpu1, last = proc_stats(proc.pid)
                    rss.append(last)
                    break
        finally:
            proc.kill()
            proc.wait()
            sink.close()
    mb = mib * 1048576 / 1e6
    print(json.dumps({
        "stdout_MB": round(mb, 1), "seconds": round(elapsed, 2), "stdout_MBps": round(mb / elapsed, 1),
        "client_cpu_seconds": round(cpu1 - cpu0, 2), "client_cpu_percent": round(100 * (cpu1 - cpu0) / elapsed, 1),
        "messages": frames, "wire_MB": round(wire / 1e6, 1), "client_rss_MiB_min_max": [min(rss), max(rss)],
        "status": m["status"], "slow_sink": slow,
    }))


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    main(args[0], int(args[1]) if len(args) > 1 else 1024, "--slow" in sys.argv)
