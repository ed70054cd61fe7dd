"""One ICE scenario against our agent (tests/unit/webrtc/ice_peer.cpp), run
inside a network namespace that has only the loopback interface.

    ice_interop.py direct|turn-udp|turn-tcp <peer command...>

direct: aioice, controlling, with host candidates on 127.0.0.1 only.
turn-*: coturn on 127.0.0.1; our agent offers relayed candidates only, so the
selected pair goes through the relay over UDP or TCP.
Exit status 0 when connected and datagrams went both ways.
"""

import asyncio
import os
import shutil
import socket
import subprocess
import sys
import tempfile

import aioice
import aioice.ice

# aioice leaves loopback out of its host addresses; here it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

TIMEOUT = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
        for _ in range(50):
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            try:
                t.bind(("127.0.0.1", port))
                return port
            except OSError:
                u.close()
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raise RuntimeError("no free port")


def start_coturn(port, workdir):
    cmd = [
        "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        f"--listening-port={port}", "--user", "u:p", "--realm", "r", "--lt-cred-mech",
        "--no-tls", "--no-dtls", "--allow-loopback-peers", "--no-cli",
        "--simple-log", f"--log-file={workdir}/turn.log", "--pidfile", f"{workdir}/turn.pid",
        "--min-port=49152", "--max-port=49999",
    ]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Ready once its TCP listener accepts.
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("turnserver ended")
            import time

            time.sleep(0.1)
    raise RuntimeError("turnserver did not start")


class Peer:
    def __init__(self, proc):
        self.proc = proc
        self.lines = asyncio.Queue()

    async def pump(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                await self.lines.put(None)
                return
            await self.lines.put(line.decode("latin-1").rstrip("\n"))

    async def expect(self, prefix):
        while True:
            line = await asyncio.wait_for(self.lines.get(), TIMEOUT)
            if line is None:
                raise RuntimeError(f"peer ended before {prefix!r}")
            if line.startswith(prefix):
                return line

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())


async def scenario(mode, peer_cmd):
    workdir = tempfile.mkdtemp()
    coturn = None
    try:
        args = list(peer_cmd)
        if mode == "direct":
            args += ["--host", "127.0.0.1"]
        else:
            port = free_port()
            coturn = start_coturn(port, workdir)
            url = f"turn:127.0.0.1:{port}" + ("?transport=tcp" if mode == "turn-tcp" else "")
            args += ["--host", "127.0.0.1", "--server", url, "--user", "u", "--pass", "p", "--relay-only"]
        proc = await asyncio.create_subprocess_exec(*args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        peer = Peer(proc)
        pump = asyncio.ensure_future(peer.pump())
        ufrag = (await peer.expect("ufrag "))[6:]
        pwd = (await peer.expect("pwd "))[4:]
        ours = []
        while True:
            line = await peer.expect("")
            if line == "gathered":
                break
            if line.startswith("candidate "):
                ours.append(line[len("candidate "):])
        types = [c.split(" typ ")[1].split()[0] for c in ours]
        if mode != "direct":
            assert types and all(t == "relay" for t in types), types

        conn = aioice.Connection(ice_controlling=True, components=1, use_ipv6=False)
        await conn.gather_candidates()
        peer.send(f"remote {conn.local_username} {conn.local_password}")
        for c in conn.local_candidates:
            peer.send("candidate candidate:" + c.to_sdp())
        conn.remote_username = ufrag
        conn.remote_password = pwd
        for text in ours:
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(text[len("candidate:"):]))
        await conn.add_remote_candidate(None)
        await asyncio.wait_for(conn.connect(), TIMEOUT)
        await peer.expect("state connected")
        selected = await peer.expect("selected ")
        want_local = "host" if mode == "direct" else "relay"
        assert selected.split()[1] == want_local, selected

        # Datagrams both ways: theirs echoed by us, ours sent on request.
        peer.send("echo")
        payload = b"\x17\xfe\xfd from aioice"
        await conn.send(payload)
        got = await asyncio.wait_for(conn.recv(), TIMEOUT)
        assert got == payload, got
        await peer.expect("recv ")
        peer.send("send hello from us")
        while True:
            got = await asyncio.wait_for(conn.recv(), TIMEOUT)
            if got == b"hello from us":
                break
        await conn.close()
        peer.send("quit")
        await peer.expect("closed")
        await asyncio.wait_for(proc.wait(), TIMEOUT)
        pump.cancel()
        assert proc.returncode == 0
        print(f"{mode}: connected, selected {selected}")
    finally:
        if coturn:
            coturn.terminate()
            coturn.wait(10)
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    mode = sys.argv[1]
    asyncio.run(asyncio.wait_for(scenario(mode, sys.argv[2:]), 120))


if __name__ == "__main__":
    main()
