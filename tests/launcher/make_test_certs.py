#!/usr/bin/python3
"""Makes the reference server's development CA and loopback certificate in
DIR (tools/devserver's own recipe), for the launcher built for the GUI tests.

    make_test_certs.py DIR
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "devserver"))
from vantral_dev.certs import ensure_certificates  # noqa: E402

ensure_certificates(pathlib.Path(sys.argv[1]), ["127.0.0.1"])
