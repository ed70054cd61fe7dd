#!/usr/bin/env bash
# The main job: builds the Linux client, starts the reference assistance
# server on loopback and the client against it. The client prints its assist
# code; join it as an operator from another terminal with the command shown
# (the console starts the WebSocket relay itself; the first line typed there
# starts the client's shell). Type q and Enter (in this terminal) to stop; the
# server stops with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh demo
cmake --preset linux >/dev/null
cmake --build --preset linux --target vantral-client

state="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$state"
}
trap cleanup EXIT

/usr/bin/python3 tools/devserver/devserver.py --port 0 --operator-port 0 >"$state/server.out" 2>"$state/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$state/server.out" ] && break; sleep 0.1; done
listening="$(head -n1 "$state/server.out")"
client_url="$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["clientURL"])' "$listening")"
operator_url="$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["operatorURL"])' "$listening")"

cat <<INFO
== reference server: $client_url (operator side: $operator_url)
== to join as operator, in another terminal:
   /usr/bin/python3 $root/tools/devserver/operator.py --url $operator_url --code <the assist code below>
   It starts the WebSocket relay by itself; the first line you type there starts
   the client's shell, and each line is typed into it (/help lists the commands).
== starting: build/linux/src/client/vantral-client --server $client_url $*
INFO
build/linux/src/client/vantral-client --server "$client_url" --device-id-file "$state/device-id" --allow-sleep "$@"
