#!/usr/bin/python3
"""Reference assistance server for Vantral: see README.md next to this file.

    python3 tools/devserver/devserver.py [--port 8765] [--tls] [--device-key HEX] ...
"""
import os
import sys

# This directory holds operator.py, which must not shadow the standard
# library's "operator" module: keep the directory out of the front of the path.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]
sys.path.append(_HERE)

from vantral_dev.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
