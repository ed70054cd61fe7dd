"""Development CA and server certificate, made with the openssl command line."""
import ipaddress
import json
import os
import re
import secrets
import subprocess
from pathlib import Path
from typing import List, NamedTuple

_DNS_NAME = re.compile(r"^[A-Za-z0-9*]([A-Za-z0-9.*-]{0,252})$")


class CertFiles(NamedTuple):
    ca: Path
    cert: Path
    key: Path


def san_entries(hosts: List[str]) -> List[str]:
    """subjectAltName entries for the given host names and IP addresses."""
    entries = []
    for host in hosts:
        host = host.strip().strip("[]")
        try:
            entries.append("IP:" + str(ipaddress.ip_address(host)))
            continue
        except ValueError:
            pass
        if not _DNS_NAME.match(host):
            raise ValueError(f"not a usable certificate host name: {host!r}")
        entries.append("DNS:" + host)
    if not entries:
        raise ValueError("at least one certificate host is needed")
    return entries


def _openssl(args: List[str], cwd: Path) -> None:
    try:
        proc = subprocess.run(["openssl"] + args, cwd=cwd, capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        raise RuntimeError("the openssl command is not installed") from None
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {proc.stderr.strip()}")


def _write_config(path: Path, common_name: str, sans: List[str]) -> None:
    path.write_text(
        "[req]\n"
        "distinguished_name = dn\n"
        "prompt = no\n"
        "[dn]\n"
        f"CN = {common_name}\n"
        "[v3_ca]\n"
        "basicConstraints = critical,CA:TRUE\n"
        "keyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid:always\n"
        "[v3_server]\n"
        "basicConstraints = critical,CA:FALSE\n"
        "keyUsage = critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage = serverAuth\n"
        "subjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid,issuer\n"
        f"subjectAltName = {','.join(sans)}\n"
    )


def ensure_certificates(state_dir: Path, hosts: List[str]) -> CertFiles:
    """Create ca.pem/ca.key once, and server.pem/server.key for hosts.

    Existing files are reused; the server certificate is made again when the
    host list changed or the CA was made again.
    """
    sans = san_entries(hosts)
    state_dir.mkdir(parents=True, exist_ok=True)
    ca_key, ca_pem = state_dir / "ca.key", state_dir / "ca.pem"
    key, cert = state_dir / "server.key", state_dir / "server.pem"
    names_file = state_dir / "server.names.json"

    new_ca = not (ca_key.is_file() and ca_pem.is_file())
    if new_ca:
        cfg = state_dir / "ca.cnf"
        _write_config(cfg, "Vantral Development CA", sans)
        _openssl(["req", "-x509", "-config", cfg.name, "-extensions", "v3_ca",
                  "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
                  "-keyout", ca_key.name, "-out", ca_pem.name], state_dir)
        os.chmod(ca_key, 0o600)
        cfg.unlink()

    try:
        same_names = json.loads(names_file.read_text()) == sans
    except (OSError, ValueError):
        same_names = False
    if new_ca or not same_names or not (key.is_file() and cert.is_file()):
        cfg = state_dir / "server.cnf"
        csr = state_dir / "server.csr"
        _write_config(cfg, sans[0].split(":", 1)[1], sans)
        _openssl(["req", "-new", "-config", cfg.name, "-newkey", "rsa:2048", "-nodes",
                  "-sha256", "-keyout", key.name, "-out", csr.name], state_dir)
        os.chmod(key, 0o600)
        serial = "0x%016x" % (secrets.randbits(63) | (1 << 62))
        _openssl(["x509", "-req", "-in", csr.name, "-CA", ca_pem.name, "-CAkey", ca_key.name,
                  "-set_serial", serial, "-days", "825", "-sha256",
                  "-extfile", cfg.name, "-extensions", "v3_server", "-out", cert.name], state_dir)
        names_file.write_text(json.dumps(sans))
        cfg.unlink()
        csr.unlink()
    return CertFiles(ca_pem.resolve(), cert.resolve(), key.resolve())
