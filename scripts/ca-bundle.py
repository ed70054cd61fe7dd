#!/usr/bin/python3
"""Builds the launcher's bundle of public root certificates from Debian's
ca-certificates package.

    ca-bundle.py [--no-system] OUT.pem [EXTRA.pem ...]

Every certificate of /usr/share/ca-certificates/mozilla/*.crt (in name
order: the Mozilla set of Debian's ca-certificates package, never the build
host's own store, which may hold locally added CAs), then every certificate
of the EXTRA files, is written as its subject line
and readable text dump followed by its PEM block, as
`openssl x509 -subject -text` prints them. The client reads only the PEM
blocks; the text is there for a person. Without the Mozilla set the build
fails. With --no-system only the EXTRA
files' certificates are written (bundles of test builds).
"""
import glob
import os
import re
import subprocess
import sys

MOZILLA = "/usr/share/ca-certificates/mozilla"
PEM_BLOCK = re.compile(r"-----BEGIN CERTIFICATE-----\r?\n.*?-----END CERTIFICATE-----", re.S)


def blocks(path):
    with open(path, encoding="ascii") as f:
        return PEM_BLOCK.findall(f.read())


def described(pem):
    """The subject line, the text dump and the PEM block of one certificate."""
    out = subprocess.run(["openssl", "x509", "-subject", "-text"], input=pem, capture_output=True, text=True,
                         check=True)
    return out.stdout


def main():
    args = sys.argv[1:]
    system = "--no-system" not in args
    args = [a for a in args if a != "--no-system"]
    if not args:
        sys.exit("usage: ca-bundle.py [--no-system] OUT.pem [EXTRA.pem ...]")
    out_path, extras = args[0], args[1:]
    pems = []
    if system:
        files = sorted(glob.glob(os.path.join(MOZILLA, "*.crt")))
        pems = [b for f in files for b in blocks(f)]
        if not pems:
            sys.exit(f"ca-bundle.py: no certificates in {MOZILLA}/*.crt: install Debian's ca-certificates "
                     "(the build host's own store is never used)")
    pems += [b for f in extras for b in blocks(f)]
    if not pems:
        sys.exit("ca-bundle.py: no certificates given")
    text = "".join(described(p) for p in pems)
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(tmp, out_path)
    print(f"ca-bundle.py: {len(pems)} certificates, {len(text)} bytes -> {out_path}")


if __name__ == "__main__":
    main()
