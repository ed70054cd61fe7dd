#!/usr/bin/python3
"""Memory and CPU of an online client that nobody talks to.

Starts the reference server and the client on loopback, waits until the
client is registered and has settled, then samples its resident memory and
CPU time over a window. For a Windows build the program runs under wine64
(the figures then include Wine's own share of the process).

    /usr/bin/python3 bench/tools/idle_usage.py build/linux/src/client/vantral-client [seconds]
    /usr/bin/python3 bench/tools/idle_usage.py build/windows-x64/src/client/vantral-client.exe [seconds]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from harness import DevServer  # noqa: E402


def sample(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss_kib = int(next(l for l in status.splitlines() if l.startswith("VmRSS:")).split()[1])
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return rss_kib, ticks / os.sysconf("SC_CLK_TCK")


def main():
    exe = sys.argv[1]
    window = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    windows = exe.endswith(".exe")
    server = DevServer()
    with tempfile.TemporaryDirectory() as d:
        cmd = [exe, "--server", server.client_url, "--device-id-file", os.path.join(d, "id"),
               "--task-data-dir", os.path.join(d, "tasks"), "--allow-sleep", "--no-stdin"]
        if windows:
            cmd = ["/usr/lib/wine/wine64"] + cmd
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, WINEDEBUG="-all"))
        try:
            server.wait_device(timeout=60)
            time.sleep(5)
            rss0, cpu0 = sample(proc.pid)
            time.sleep(window)
            rss1, cpu1 = sample(proc.pid)
        finally:
            proc.kill()
            proc.wait()
            server.stop()
    print(json.dumps({"program": exe, "window_s": window, "rss_MiB_start": round(rss0 / 1024, 2),
                      "rss_MiB_end": round(rss1 / 1024, 2),
                      "cpu_percent": round(100 * (cpu1 - cpu0) / window, 3)}))


if __name__ == "__main__":
    main()
