"""What the WebRTC black-box tests share: the loopback-only network namespace,
free ports, coturn on 127.0.0.1 (plain, and with TLS for "turns:") and a test
CA made with openssl for its certificate.

Imported by tests/integration/webrtc_ice and tests/integration/webrtc
(rtc_offer.py re-exports start_coturn)."""

import asyncio
import os
import pathlib
import shutil
import socket
import subprocess
import time

TURN_USER, TURN_PASS = "u", "p"
ROOT = pathlib.Path(__file__).resolve().parents[3]
WINE64 = "/usr/lib/wine/wine64"


def wine_in_namespace():
    """Shell fragments that start Wine inside the namespace, with the WebRTC
    tests' own prefix (VANTRAL_WEBRTC_WINE_DIR, not the run's), and stop it.
    Starting Wine there ends the prefix's running server first, so each
    pytest-xdist worker has a prefix of its own."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    default = ROOT / ("build/webrtc-wine" + (f"-{worker}" if worker else ""))
    wine_dir = os.environ.get("VANTRAL_WEBRTC_WINE_DIR", str(default))
    start = (f"export WINE_ENV_DIR={wine_dir} && unset DISPLAY && . {ROOT / 'scripts/wine-env.sh'} && "
             f"wine_env_start {ROOT} >/dev/null 2>&1 &&")
    return start, "wine_env_stop;"


def wine_skip_reason():
    """Why Windows programs cannot run under Wine here, or None."""
    if not os.path.exists(WINE64):
        return "wine not installed"
    if os.environ.get("VANTRAL_SKIP_WINE") == "1":
        return "VANTRAL_SKIP_WINE=1"
    return None


def namespace_ok():
    """True when this process may make a network namespace with only loopback."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            try:
                t.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


# coturn keeping allocations, permissions and channels 30 s and nonces 20 s:
# every relayed session refreshes within a test.
LOSSY_COTURN = ["--max-allocate-lifetime=30", "--permission-lifetime=30", "--channel-lifetime=30",
                "--stale-nonce=20"]


def start_coturn(workdir, port=3478, tls=None, tls_port=None, extra=(), relay_ip="127.0.0.1"):
    """coturn on 127.0.0.1 with the long-term user u/p, relaying to loopback
    peers from relay_ip; ready once its TCP (or TLS) listener accepts. tls:
    (cert, key) files to serve TLS on tls_port as well; extra: more options."""
    cmd = ["turnserver", "-n", "--listening-ip=127.0.0.1", f"--relay-ip={relay_ip}",
           f"--listening-port={port}", "--user", f"{TURN_USER}:{TURN_PASS}", "--realm", "r", "--lt-cred-mech",
           "--no-dtls", "--allow-loopback-peers", "--no-cli",
           "--simple-log", f"--log-file={workdir}/turn.log", "--pidfile", f"{workdir}/turn.pid",
           "--min-port=49152", "--max-port=49999"]
    if tls:
        cmd += [f"--cert={tls[0]}", f"--pkey={tls[1]}", f"--tls-listening-port={tls_port}"]
    else:
        cmd += ["--no-tls"]
    cmd += list(extra)
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", tls_port if tls else port), timeout=0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("turnserver ended")
            time.sleep(0.1)
    proc.kill()
    raise RuntimeError("turnserver did not start")


def stop_process(proc):
    """Ends a process started here: SIGTERM, and SIGKILL after 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


# RSA keys: Wine's certificate chain check rejects an ECDSA signature whose r
# or s is shorter than the curve's size (one in 128 has a leading zero byte).
# With P-256 test keys the Windows peer under Wine refused the server in 2 of
# about 150 runs, and every time when the CA's own signature had a 31-byte r
# (the Linux build, on OpenSSL, took that CA).
def make_test_ca(workdir, name):
    """A fresh RSA CA (name.pem, name.key) valid for a day."""
    key, pem = os.path.join(workdir, name + ".key"), os.path.join(workdir, name + ".pem")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", key, "-out", pem, "-days", "1", "-subj", f"/CN=Vantral {name}",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return pem, key


def make_server_cert(workdir, ca):
    """A certificate for 127.0.0.1 (and localhost) signed by ca = (pem, key)."""
    key, csr = os.path.join(workdir, "server.key"), os.path.join(workdir, "server.csr")
    pem, ext = os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.ext")
    _openssl("req", "-newkey", "rsa:2048", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
             "-days", "1", "-out", pem, "-extfile", ext)
    os.chmod(key, 0o644)  # coturn may drop privileges before reading it
    return pem, key


class Forwarder:
    """A UDP forwarder in front of the TURN server for one client: drops
    every datagram both ways while `dropping`."""

    def __init__(self, target):
        self.target = target
        self.client = None
        self.dropping = False
        self.dropped = 0
        self.refreshes = 0  # TURN Refresh requests the client sent through

    async def start(self):
        loop = asyncio.get_running_loop()
        fwd = self

        class Front(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                fwd.client = addr
                if data[:2] == b"\x00\x04":
                    fwd.refreshes += 1
                if fwd.dropping:
                    fwd.dropped += 1
                    return
                fwd.back.sendto(data, fwd.target)

        class Back(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                if fwd.dropping or fwd.client is None:
                    fwd.dropped += 1
                    return
                fwd.front.sendto(data, fwd.client)

        self.front, _ = await loop.create_datagram_endpoint(Front, local_addr=("127.0.0.1", 0))
        self.back, _ = await loop.create_datagram_endpoint(Back, local_addr=("127.0.0.1", 0))
        self.port = self.front.get_extra_info("sockname")[1]

    async def bursts(self, first=14, every=30, length=3):
        """Loss bursts of `length` s, the first `first` s from now."""
        await asyncio.sleep(first)
        while True:
            self.dropping = True
            await asyncio.sleep(length)
            self.dropping = False
            await asyncio.sleep(every - length)

    def close(self):
        self.front.close()
        self.back.close()
