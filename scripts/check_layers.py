#!/usr/bin/env python3
"""Checks every project include line under src/ against src/layers.txt.

A file belongs to the component named by its folder (client/<folder> for
the client's folders, launcher/<folder> for the launcher's). An include of
another component's header is allowed when the including component lists
that component, or that exact header.
Exits 1 and names each crossing include otherwise."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
GENERATED = {"client/build_config.h", "client_source.h"}


def component(rel: str) -> str:
    parts = rel.split("/")
    if parts[0] in ("client", "launcher") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def load_rules():
    rules = {}
    for n, line in enumerate((SRC / "layers.txt").read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, sep, allowed = line.partition(":")
        if not sep:
            sys.exit(f"src/layers.txt:{n}: expected 'component: allowed ...'")
        rules[name.strip()] = set(allowed.split())
    return rules


def main() -> int:
    rules = load_rules()
    bad = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        rel = path.relative_to(SRC).as_posix()
        own = component(rel)
        if own not in rules:
            bad.append(f"{rel}: component {own} is not in src/layers.txt")
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target in GENERATED or "/" not in target:
                continue
            other = component(target)
            if other == own or other in rules[own] or target in rules[own]:
                continue
            bad.append(f"{rel}:{n}: {own} may not include {target}")
    for line in bad:
        print(line)
    print(f"layers: {'FAILED' if bad else 'ok'} ({len(bad)} crossing include(s))")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
