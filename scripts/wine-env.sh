# Sourced by the test scripts: starts Xvfb and prepares one Wine prefix for
# this run (created once, Windows 10, a persistent wineserver for quick
# start-up). wine_env_stop ends both.
#   WINE_ENV_DIR  where the prefix lives (default: build/wine under the repo)

wine_env_start() {
  local root="$1"
  export WINEDEBUG=-all
  export WINEPREFIX="${WINE_ENV_DIR:-$root/build/wine}/prefix"
  # No Mono or Gecko prompts, and no menu or file-type entries written into
  # whatever HOME a test gives a Windows program.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  if [ -z "${DISPLAY:-}" ]; then
    local d
    for d in $(seq 90 120); do
      [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ] || break
    done
    Xvfb ":$d" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    WINE_ENV_XVFB_PID=$!
    export DISPLAY=":$d"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$d" ] && break; sleep 0.1; done
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    /usr/lib/wine/wine64 winecfg -v win10 >/dev/null 2>&1 || true
  fi
  # One persistent server for the whole run (the one wineboot left behind
  # would exit after a few idle seconds).
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -p
  # The first program of a session also starts Wine's background services,
  # which would keep that program's output pipes open for good (and a test
  # runner waiting on them): start them here, with no pipes attached.
  /usr/lib/wine/wine64 cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
}

wine_env_stop() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  if [ -n "${WINE_ENV_XVFB_PID:-}" ]; then
    kill "$WINE_ENV_XVFB_PID" 2>/dev/null || true
    wait "$WINE_ENV_XVFB_PID" 2>/dev/null || true
  fi
}
