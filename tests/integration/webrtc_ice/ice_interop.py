"""One ICE scenario against our agent (tests/unit/webrtc/ice_peer.cpp), run
inside a network namespace that has only the loopback interface.

    ice_interop.py direct|turn-udp|turn-tcp|turn-tls|turn-tls-wrong-ca|turn-lossy|udp-dropped <peer command...>

direct: aioice, controlling, with host candidates on 127.0.0.1 only.
turn-*: coturn on 127.0.0.1; our agent offers relayed candidates only, so the
selected pair goes through the relay over UDP, TCP or TLS ("turns:", the
server's certificate from a test CA made now, which our agent is given).
Once selected, the pair's peer has a channel: the datagrams both ways must
travel as ChannelData.
turn-tls-wrong-ca: our agent is given another CA, so it must refuse the
server: no relayed candidate.
turn-lossy: coturn keeps allocations, permissions and channels 30 s and
nonces 20 s, so refreshes (and stale-nonce answers) come every few seconds;
our agent reaches it through a UDP forwarder of this script that drops
everything both ways for 3 s every 30 s, starting at the first refreshes.
For 3 minutes the relayed pair must stay up: datagrams both ways all along,
never "failed", and ChannelData on the same channel at the end.
turn-tcp-stalled: our agent reaches coturn over TCP through a forwarder of
this script that, once the relayed pair carries datagrams, stops reading
what our agent writes (the connection stays open). A flood of datagrams
fills the stream: Send never waits (what does not fit is refused), the
agent's consent timers go on (it reports the lost consent), and, in a second
session stalled the same way, close returns within 2 s of "quit".
udp-dropped: routing rules drop every UDP datagram in the namespace (the
agent's own sends fail): the agent still reports its host candidate and the
end of gathering at once, and "failed" when its connect timeout (30 s) runs
out, however little of its UDP arrives anywhere.
Exit status 0 when every check held.
"""

import asyncio
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile

import aioice
import aioice.ice

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from loopback_servers import (LOSSY_COTURN, TURN_PASS, TURN_USER, Forwarder, free_port, make_server_cert,  # noqa: E402
                              make_test_ca, start_coturn, stop_process)

# aioice leaves loopback out of its host addresses; here it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

TIMEOUT = 30
LOSSY_RUN = 180  # seconds the relayed pair must live through the bursts


class StallingForwarder:
    """A TCP forwarder in front of the TURN server: every connection is
    copied both ways until `stall()`, after which nothing more is read from
    the client (the TURN server's side still reaches the client). A small
    receive buffer, so that the client's writes fill the stream soon."""

    def __init__(self, target):
        self.target = target
        self.reading = asyncio.Event()
        self.reading.set()
        self.tasks = []
        self.writers = []

    async def start(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        sock.bind(("127.0.0.1", 0))
        self.server = await asyncio.start_server(self.accepted, sock=sock)
        self.port = sock.getsockname()[1]

    async def accepted(self, client_r, client_w):
        server_r, server_w = await asyncio.open_connection(*self.target)
        self.writers += [client_w, server_w]

        async def copy(r, w, gate):
            try:
                while True:
                    if gate:
                        await self.reading.wait()
                    data = await r.read(16384)
                    if not data:
                        break
                    w.write(data)
                    await w.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass

        self.tasks += [asyncio.ensure_future(copy(client_r, server_w, True)),
                       asyncio.ensure_future(copy(server_r, client_w, False))]

    def stall(self):
        self.reading.clear()

    def close(self):
        for t in self.tasks:
            t.cancel()
        for w in self.writers:
            w.close()
        self.server.close()


class Peer:
    def __init__(self, proc):
        self.proc = proc
        self.lines = asyncio.Queue()
        self.all = []

    async def pump(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                await self.lines.put(None)
                return
            text = line.decode("latin-1").rstrip("\r\n")  # \r\n from Windows
            self.all.append(text)
            await self.lines.put(text)

    async def expect(self, prefix):
        while True:
            line = await asyncio.wait_for(self.lines.get(), TIMEOUT)
            if line is None:
                raise RuntimeError(f"peer ended before {prefix!r}")
            if line.startswith(prefix):
                return line

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())


    async def relay_counts(self):
        """(channel, ChannelData sent, received) of the selected relayed pair."""
        self.send("relay")
        f = (await self.expect("relay ")).split()
        assert f[1] == "channel", f
        return int(f[2]), int(f[4]), int(f[6])


def drop_all_udp(on):
    """Every UDP datagram of the namespace goes to a blackhole route (the
    rule comes before the local table, which loopback traffic meets first);
    off: the rules as they were."""
    rules = (["pref", "10", "ipproto", "udp", "blackhole"], ["pref", "100", "lookup", "local"], ["pref", "0"])
    for fam in ("-4", "-6"):
        for i, rule in enumerate(rules):
            op = ("del" if i == 2 else "add") if on else ("add" if i == 2 else "del")
            if not on and i == 2:
                rule = rule + ["lookup", "local"]
            subprocess.run(["ip", fam, "rule", op, *rule], check=True)


async def udp_dropped(peer_cmd):
    drop_all_udp(True)
    try:
        await udp_dropped_run(peer_cmd)
    finally:
        drop_all_udp(False)


async def udp_dropped_run(peer_cmd):
    proc = await asyncio.create_subprocess_exec(*peer_cmd, "--host", "127.0.0.1", stdin=subprocess.PIPE,
                                                stdout=subprocess.PIPE)
    peer = Peer(proc)
    pump = asyncio.ensure_future(peer.pump())
    await peer.expect("pwd ")
    # Gathering is work handed to the agent's thread: it must not wait for a wake-up datagram.
    first = await peer.expect("candidate ")
    await peer.expect("gathered")
    assert " typ host" in first, first
    peer.send("remote someone 0123456789abcdefghijkl")
    peer.send("candidate candidate:1 1 udp 2130706431 127.0.0.1 9 typ host")
    t = loop_time()
    end = t + 60
    while True:
        line = await asyncio.wait_for(peer.lines.get(), max(0.1, end - loop_time()))
        if line is None or line.startswith("state "):
            break
    assert line == "state failed", (line, peer.all)
    failed_after = loop_time() - t
    peer.send("quit")
    await peer.expect("closed")
    await asyncio.wait_for(proc.wait(), TIMEOUT)
    pump.cancel()
    assert proc.returncode == 0
    print(f"udp-dropped: candidates at once, failed after {failed_after:.1f}s")


def loop_time():
    return asyncio.get_running_loop().time()


async def scenario(mode, peer_cmd):
    if mode == "udp-dropped":
        return await udp_dropped(peer_cmd)
    workdir = tempfile.mkdtemp()
    coturn = None
    forwarder = None
    try:
        args = list(peer_cmd) + ["--host", "127.0.0.1"]
        if mode != "direct":
            port = free_port()
            if mode.startswith("turn-tls"):
                ca = make_test_ca(workdir, "test-ca")
                tls_port = free_port()
                coturn = start_coturn(workdir, port, tls=make_server_cert(workdir, ca), tls_port=tls_port)
                url = f"turns:127.0.0.1:{tls_port}?transport=tcp"
                given = make_test_ca(workdir, "other-ca")[0] if mode == "turn-tls-wrong-ca" else ca[0]
                args += ["--ca", given]
            elif mode == "turn-tcp-stalled":
                coturn = start_coturn(workdir, port)
                forwarder = StallingForwarder(("127.0.0.1", port))
                await forwarder.start()
                url = f"turn:127.0.0.1:{forwarder.port}?transport=tcp"
            elif mode == "turn-lossy":
                coturn = start_coturn(workdir, port, extra=LOSSY_COTURN)
                forwarder = Forwarder(("127.0.0.1", port))
                await forwarder.start()
                url = f"turn:127.0.0.1:{forwarder.port}"
            else:
                coturn = start_coturn(workdir, port)
                url = f"turn:127.0.0.1:{port}" + ("?transport=tcp" if mode == "turn-tcp" else "")
            args += ["--server", url, "--user", TURN_USER, "--pass", TURN_PASS, "--relay-only"]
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
        if mode == "turn-tls-wrong-ca":
            # The server's certificate does not chain to the given CA: no allocation.
            assert types == [], types
            peer.send("quit")
            await peer.expect("closed")
            await asyncio.wait_for(proc.wait(), TIMEOUT)
            pump.cancel()
            print(f"{mode}: refused, no relayed candidate")
            return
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

        if mode != "direct":
            # The selected peer gets a channel soon after the nomination.
            for _ in range(100):
                channel, _, _ = await peer.relay_counts()
                if channel:
                    break
                await asyncio.sleep(0.1)
            assert 0x4000 <= channel <= 0x4FFF, channel
            before = await peer.relay_counts()

        # Datagrams both ways: theirs echoed by us, ours sent on request.
        peer.send("echo")
        await peer.expect("echoing")  # echoing before the first datagram arrives
        if mode == "turn-lossy":
            await lossy_run(conn, peer, forwarder)
            before = await peer.relay_counts()
        if mode == "turn-tcp-stalled":
            await stalled_run(conn, peer, forwarder, args)
            return
        payload = b"\x17\xfe\xfd from aioice"
        await conn.send(payload)
        got = await asyncio.wait_for(conn.recv(), TIMEOUT)
        assert got == payload, got
        await peer.expect("recv ")
        peer.send("send hello from us")
        seen = []
        try:
            while True:
                got = await asyncio.wait_for(conn.recv(), TIMEOUT)
                if got == b"hello from us":
                    break
                seen.append(got)
        except asyncio.TimeoutError:
            # What either side saw, for a run that lost the datagram.
            print(f"no 'hello from us'; received meanwhile {seen[-5:]}; the peer's last lines "
                  f"{peer.all[-12:]}; now {await peer.relay_counts() if mode != 'direct' else ''}", flush=True)
            raise
        if mode != "direct":
            # Both ways as ChannelData: the echo and "hello" out, the payload in.
            after = await peer.relay_counts()
            assert after[0] == channel, (before, after)
            assert after[1] >= before[1] + 2 and after[2] >= before[2] + 1, (before, after)
        await conn.close()
        peer.send("quit")
        await peer.expect("closed")
        await asyncio.wait_for(proc.wait(), TIMEOUT)
        pump.cancel()
        assert proc.returncode == 0
        print(f"{mode}: connected, {selected}" + ("" if mode == "direct" else
              f", channel {after[0]:#x}, ChannelData sent {after[1]} received {after[2]}"))
    finally:
        if forwarder:
            forwarder.close()
        if coturn:
            stop_process(coturn)
        shutil.rmtree(workdir, ignore_errors=True)


STALL_FLOOD = "flood 400 60000"  # 24 MB: more than the stream's buffers and the agent's queue take


async def stalled_run(conn, peer, forwarder, args):
    """The relayed pair's TCP stream stalls under a flood: Send never waits,
    the consent timers still report, and (in a second session stalled the
    same way) close returns within 2 s."""
    payload = b"\x17\xfe\xfd before the stall"
    await conn.send(payload)
    await peer.expect("recv ")
    forwarder.stall()
    peer.send(STALL_FLOOD)
    flooded = (await peer.expect("flooded ")).split()
    taken, refused = int(flooded[1]), int(flooded[2])
    assert refused > 0, flooded  # the stream and the queue filled: the rest was refused, not waited for
    # The agent's timers go on meanwhile: no consent answer comes back.
    lost = await peer.expect("state ")
    assert lost in ("state disconnected", "state failed"), lost
    peer.send("quit")
    first_close = int((await peer.expect("closed")).split()[1])
    await asyncio.wait_for(peer.proc.wait(), TIMEOUT)
    await conn.close()

    # A second session, closed while its stream is stalled under the flood.
    forwarder.reading.set()
    proc = await asyncio.create_subprocess_exec(*args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    second = Peer(proc)
    pump = asyncio.ensure_future(second.pump())
    ufrag = (await second.expect("ufrag "))[6:]
    pwd = (await second.expect("pwd "))[4:]
    ours = []
    while True:
        line = await second.expect("")
        if line == "gathered":
            break
        if line.startswith("candidate "):
            ours.append(line[len("candidate "):])
    conn2 = aioice.Connection(ice_controlling=True, components=1, use_ipv6=False)
    await conn2.gather_candidates()
    second.send(f"remote {conn2.local_username} {conn2.local_password}")
    for c in conn2.local_candidates:
        second.send("candidate candidate:" + c.to_sdp())
    conn2.remote_username = ufrag
    conn2.remote_password = pwd
    for text in ours:
        await conn2.add_remote_candidate(aioice.Candidate.from_sdp(text[len("candidate:"):]))
    await conn2.add_remote_candidate(None)
    await asyncio.wait_for(conn2.connect(), TIMEOUT)
    await second.expect("state connected")
    second.send("echo")
    await second.expect("echoing")
    await conn2.send(payload)
    await second.expect("recv ")
    forwarder.stall()
    second.send(STALL_FLOOD)
    flooded2 = (await second.expect("flooded ")).split()
    assert int(flooded2[2]) > 0, flooded2
    second.send("quit")
    close_ms = int((await second.expect("closed")).split()[1])
    await asyncio.wait_for(proc.wait(), TIMEOUT)
    pump.cancel()
    await conn2.close()
    assert proc.returncode == 0 and peer.proc.returncode == 0
    assert close_ms < 2000, close_ms
    print(f"turn-tcp-stalled: flood taken {taken} refused {refused}, then {lost!r}; "
          f"close after the consent loss {first_close} ms, close while stalled {close_ms} ms")


async def lossy_run(conn, peer, forwarder):
    """LOSSY_RUN seconds of loss bursts: a datagram each way every second
    (echoed by our agent); most come back, the pair never fails."""
    bursts = asyncio.ensure_future(forwarder.bursts())
    sent = echoed = 0
    start = asyncio.get_running_loop().time()
    try:
        while asyncio.get_running_loop().time() - start < LOSSY_RUN:
            sent += 1
            await conn.send(b"\x17\xfe\xfd lossy %d" % sent)
            try:
                while True:
                    got = await asyncio.wait_for(conn.recv(), 1)
                    if got.startswith(b"\x17\xfe\xfd lossy"):
                        echoed += 1
            except asyncio.TimeoutError:
                pass
    finally:
        bursts.cancel()
        forwarder.dropping = False
    failed = [l for l in peer.all if l == "state failed"]
    print(f"turn-lossy: {sent} sent, {echoed} echoed, {forwarder.dropped} datagrams dropped in bursts, "
          f"states {[l for l in peer.all if l.startswith('state ')]}")
    assert not failed, peer.all
    assert forwarder.dropped > 0
    # Bursts take 3 of every 30 s: most datagrams make it.
    assert echoed >= sent * 0.7, (sent, echoed)


def main():
    mode = sys.argv[1]
    asyncio.run(asyncio.wait_for(scenario(mode, sys.argv[2:]), 120 + (LOSSY_RUN if mode == "turn-lossy" else 0)))


if __name__ == "__main__":
    main()
