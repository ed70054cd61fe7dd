#!/usr/bin/env bash
# The main job: builds the Linux client, starts the reference assistance
# server on loopback and the client against it, and prints the web console's
# URL (open it in a browser: the device is listed; join it to work its shell,
# its screen and tasks). Without a DISPLAY the client gets an Xvfb display of
# its own with a few X programs on it to look at. Type q and Enter (in this
# terminal) or press Ctrl-C to stop; the server, the display and its programs
# stop with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh demo
cmake --preset linux >/dev/null
cmake --build --preset linux --target vantral-client

state="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$state/display" 2>"$state/xvfb.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$state/display" ] && break; sleep 0.1; done
  [ -s "$state/display" ] || { echo "Xvfb did not start:" >&2; cat "$state/xvfb.err" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$state/display")"
  xclock -update 1 -geometry 220x220+60+60 >/dev/null 2>&1 & pids+=($!)
  xeyes -geometry 260x180+320+80 >/dev/null 2>&1 & pids+=($!)
  xlogo -geometry 200x200+640+100 >/dev/null 2>&1 & pids+=($!)
  display_note="an Xvfb display of its own ($DISPLAY) with xclock, xeyes and xlogo"
else
  display_note="your display ($DISPLAY)"
fi

/usr/bin/python3 tools/devserver/devserver.py --port 0 --operator-port 0 >"$state/server.out" 2>"$state/server.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$state/server.out" ] && break; sleep 0.1; done
listening="$(head -n1 "$state/server.out")"
[ -n "$listening" ] || { echo "the server did not start:" >&2; cat "$state/server.err" >&2; exit 1; }
get() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$listening" "$1"; }
client_url="$(get clientURL)"
console_url="$(get consoleURL)"
operator_url="$(get operatorURL)"

cat <<INFO

== web console (open it in a browser on this machine):
   $console_url
   It lists the client below by its assist code; join it to work its shell,
   its screen ($display_note) and tasks.
== or join from a terminal:
   /usr/bin/python3 $root/tools/devserver/operator.py --url $operator_url --code <the assist code below>
== starting: build/linux/src/client/vantral-client --server $client_url $*
== stop: type q and Enter here, or press Ctrl-C

INFO
build/linux/src/client/vantral-client --server "$client_url" --device-id-file "$state/device-id" \
  --task-data-dir "$state/tasks" --allow-sleep "$@"
