"""The operator's WebRTC offerer (aiortc) for the client's end-to-end tests.

As a module: `make_offer` (a peer connection with the three channels and its
offer; optionally through TURN with only relayed candidates) and
`add_candidate` (a client's trickled candidate).

As a program (so that a test can SIGSTOP and kill it apart from the
operator's socket, which must outlive it): JSON lines on standard input and
output.
  out: {"event":"offer","sdp":...}          the offer, once
       {"event":"open"}                     the three channels are open
       {"event":"terminal","data":b64}      each message on "terminal"
       {"event":"check","t":T}              a connectivity check from the client
                                            answered, T on the monotonic clock
  in:  {"cmd":"answer","sdp":...}
       {"cmd":"candidate","candidate":{...}}   as "rtc_ice_candidate" carries it
       {"cmd":"send","data":b64}            one binary message on "terminal"
       {"cmd":"stall"}                      from now on the offerer's SCTP takes no
                                            DATA chunk in (a receiver that never drains:
                                            nothing acknowledged, checks still answered)
usage: client_offerer.py"""

import asyncio
import base64
import json
import sys
import time

import aioice.ice

# No packet may leave loopback: aioice's host addresses are pinned.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

LABELS = ("terminal", "control-v1", "screen-v1")


def _ice_connection(pc):
    """aioice's connection under the peer's one (bundled) transport."""
    return pc.sctp.transport.transport.iceGatherer._connection


async def make_offer(ice_servers=(), relay_only=False):
    """A peer with the three channels and its offer (gathering done). With
    `relay_only` the host candidates are left out of the offer and their
    sockets out of the checks, so every check goes through the TURN
    allocation (the sockets stay open: closing one ends aioice's connection)."""
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[RTCIceServer(**s) for s in ice_servers]))
    channels = {label: pc.createDataChannel(label) for label in LABELS}
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    if relay_only:
        conn = _ice_connection(pc)
        for proto in [p for p in conn._protocols if p.local_candidate.type != "relay"]:
            conn._protocols.remove(proto)
        conn._local_candidates = [c for c in conn._local_candidates if c.type == "relay"]
        sdp = "\r\n".join(l for l in sdp.splitlines()
                          if not (l.startswith("a=candidate:") and " typ relay" not in l)) + "\r\n"
    return pc, channels, sdp


async def add_candidate(pc, c):
    """A candidate as "rtc_ice_candidate" carries it ({"candidate","sdpMid",...})."""
    text = (c or {}).get("candidate", "")
    if text.startswith("candidate:"):
        cand = candidate_from_sdp(text.split(":", 1)[1])
        cand.sdpMid = c.get("sdpMid")
        cand.sdpMLineIndex = c.get("sdpMLineIndex")
        await pc.addIceCandidate(cand)


def _emit(**ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


def _report_checks():
    """Every connectivity check answered (consent included) is reported."""
    original = aioice.ice.Connection.request_received

    def request_received(self, message, addr, protocol, raw_data):
        original(self, message, addr, protocol, raw_data)
        _emit(event="check", t=time.monotonic())

    aioice.ice.Connection.request_received = request_received


async def main():
    _report_checks()
    pc, channels, sdp = await make_offer()
    channels["terminal"].on("message", lambda m: _emit(
        event="terminal", data=base64.b64encode(m if isinstance(m, bytes) else m.encode()).decode()))
    opened = set()

    def on_open(label):
        opened.add(label)
        if len(opened) == len(LABELS):
            _emit(event="open")

    for label, ch in channels.items():
        ch.on("open", lambda label=label: on_open(label))
    _emit(event="offer", sdp=sdp)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while line := await reader.readline():
        cmd = json.loads(line)
        if cmd["cmd"] == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(cmd["sdp"], "answer"))
        elif cmd["cmd"] == "candidate":
            await add_candidate(pc, cmd["candidate"])
        elif cmd["cmd"] == "send":
            channels["terminal"].send(base64.b64decode(cmd["data"]))
        elif cmd["cmd"] == "stall":
            async def ignore(chunk):
                pass
            pc.sctp._receive_data_chunk = ignore
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
