#!/usr/bin/python3
"""The build step that packs the launcher's two clients: both must carry the
source digest of the tree, and what it writes is what the launcher reads
("VZC1", length, SHA-256, zlib stream).

    pack_client_test.py PACK_CLIENT.py
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zlib

PACK = sys.argv[1]
TREE = "3" * 64
OTHER = "4" * 64


def client(digest, filler):
    # A program's bytes with the digest text as the compiler leaves it: a
    # NUL-terminated string among other data (here also other hex text).
    return b"MZ" + filler * 5000 + b"\0" + digest.encode() + b"\0" + b"deadbeef" * 3 + filler * 3000


def run(tmp, amd64, i386):
    paths = {}
    for name, data in (("header", f'#define VANTRAL_CLIENT_SOURCE "{TREE}"\n'.encode()), ("amd64.exe", amd64),
                       ("386.exe", i386)):
        paths[name] = os.path.join(tmp, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    outs = [os.path.join(tmp, "amd64.packed"), os.path.join(tmp, "386.packed")]
    for o in outs:
        if os.path.exists(o):
            os.remove(o)
    p = subprocess.run([sys.executable, PACK, paths["header"], paths["amd64.exe"], outs[0], paths["386.exe"], outs[1]],
                       capture_output=True, text=True)
    return p, outs


def unpack(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"VZC1", data[:4]
    length = struct.unpack_from("<Q", data, 4)[0]
    raw = zlib.decompress(data[44:])
    assert len(raw) == length and hashlib.sha256(raw).digest() == data[12:44]
    return raw


def main():
    with tempfile.TemporaryDirectory() as tmp:
        a, b = client(TREE, b"\x90A"), client(TREE, b"\xccB")
        p, outs = run(tmp, a, b)
        assert p.returncode == 0, p.stderr
        assert unpack(outs[0]) == a and unpack(outs[1]) == b
        with open(outs[0], "rb") as f:
            first = f.read()
        p, outs = run(tmp, a, b)
        with open(outs[0], "rb") as f:
            assert f.read() == first, "equal inputs give equal packed files"

        cases = [
            ("the x86 client from other sources", a, client(OTHER, b"\xccB"), "the x86 client"),
            ("the x86-64 client from other sources", client(OTHER, b"\x90A"), b, "the x86-64 client"),
            ("a digest inside longer hex text", client("0" + TREE, b"\x90A"), b, "the x86-64 client"),
            ("no digest at all", a, b"MZ" + b"\0" * 4096, "the x86 client"),
        ]
        for name, amd64, i386, which in cases:
            p, outs = run(tmp, amd64, i386)
            assert p.returncode != 0, name
            assert which in p.stderr and "was not built from these sources" in p.stderr, (name, p.stderr)
            assert not any(os.path.exists(o) for o in outs), f"{name}: a packed file was written"
    print("pack_client_test.py: ok")


if __name__ == "__main__":
    main()
