#!/usr/bin/python3
"""Packs the two client builds that a launcher carries.

    pack_client.py SOURCE_HEADER AMD64.exe OUT_AMD64 386.exe OUT_386

Both clients must carry the source digest of this tree (the value of
VANTRAL_CLIENT_SOURCE in SOURCE_HEADER, the generated client_source.h): a
launcher carries two builds of one source revision, and a client built from
other sources fails the build. Each client is then written as

    "VZC1", its length (8 bytes, little-endian), its SHA-256 digest (32 bytes),
    the zlib stream of its bytes (level 9)

which the launcher inflates and checks (launcher/core/packed_core.h) before it
writes the client to disk. The output depends on the input bytes alone.
"""
import hashlib
import os
import re
import struct
import sys
import zlib

MAGIC = b"VZC1"
DIGEST_DEFINE = re.compile(rb'#define VANTRAL_CLIENT_SOURCE "([0-9a-f]{64})"')
HEX64 = re.compile(rb"(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])")


def tree_digest(header):
    with open(header, "rb") as f:
        m = DIGEST_DEFINE.search(f.read())
    if not m:
        sys.exit(f"pack_client.py: no VANTRAL_CLIENT_SOURCE in {header}")
    return m.group(1)


def pack(data):
    return MAGIC + struct.pack("<Q", len(data)) + hashlib.sha256(data).digest() + zlib.compress(data, 9)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: pack_client.py SOURCE_HEADER AMD64.exe OUT_AMD64 386.exe OUT_386")
    digest = tree_digest(sys.argv[1])
    clients = [("x86-64", sys.argv[2], sys.argv[3]), ("x86", sys.argv[4], sys.argv[5])]
    loaded = []
    for arch, src, out in clients:
        with open(src, "rb") as f:
            data = f.read()
        if digest not in HEX64.findall(data):
            found = sorted({d.decode() for d in HEX64.findall(data)})
            sys.exit(f"pack_client.py: the {arch} client {src} was not built from these sources: it does not carry "
                     f"the source digest {digest.decode()} (64-digit values it carries: {', '.join(found) or 'none'}). "
                     "Build both clients from one source revision.")
        loaded.append((arch, src, out, data))
    for arch, src, out, data in loaded:
        packed = pack(data)
        write(out, packed)
        print(f"pack_client.py: {arch} client {len(data)} bytes -> {len(packed)} bytes packed ({out})")


if __name__ == "__main__":
    main()
