#!/usr/bin/env bash
# The main job: builds the Linux client and starts it with its defaults.
# Until the server connection lands, the client prepares the process (device
# id, run id, log, single instance, idle-sleep request, keyboard reader) and
# then says that connecting is not available in this build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh build
cmake --preset linux >/dev/null
cmake --build --preset linux --target vantral-client
echo "== build/linux/src/client/vantral-client --version"
build/linux/src/client/vantral-client --version
echo "== build/linux/src/client/vantral-client $*"
exec build/linux/src/client/vantral-client "$@"
