#!/bin/sh
# Runs a Windows program under Wine for CTest. The test script prepares the
# prefix (WINEPREFIX) and a persistent wineserver once per run.
export WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 "$@"
