#!/usr/bin/python3
"""Interactive operator console for the Vantral development server.

    python3 tools/devserver/operator.py --code XXXX-XXXX [--url ws://127.0.0.1:8766/ws/operator]

The console lives in vantral_dev/console.py; /help inside it lists the commands.
"""
import os
import sys

if __name__ != "__main__":
    # This file's name is also the name of a standard library module. When
    # this directory is on the module path (a program started from here), an
    # "import operator" lands here: act as that module so nothing breaks.
    _std = os.path.join(os.path.dirname(os.__file__), "operator.py")
    with open(_std, encoding="utf-8") as _f:
        exec(compile(_f.read(), _std, "exec"))
    del _std, _f
else:
    _here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _here]
    sys.path.append(_here)
    from vantral_dev.console import main

    sys.exit(main())
