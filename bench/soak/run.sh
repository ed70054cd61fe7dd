#!/bin/bash
# The soak and fault run: the reference server, one client, coturn, Xvfb and a
# scripted operator (aiortc) in a network namespace that has only loopback.
#
#   bash bench/soak/run.sh --minutes N --seed S --json FILE [--faults a,b] [--windows]
#
# Needs root (the namespace, the UDP blackhole rules). Exit status 0 only
# when every check held; any failure prints the seed. See README.md here.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "$(id -u)" != 0 ]; then
  echo "soak: needs root (a network namespace of its own)" >&2
  exit 2
fi
# The driver runs inside a fresh network namespace with only lo up; every
# process it starts (server, client, coturn, Xvfb, Wine) inherits it and
# ends with it.
exec unshare --net -- /bin/sh -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' \
  "$here/driver.py" "$@"
