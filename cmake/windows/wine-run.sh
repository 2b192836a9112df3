#!/usr/bin/env bash
# Runs a Windows program of this build under Wine, headless, in a throw-away
# prefix inside the build folder (wine-env.sh says which user it has):
#   wine-run.sh BUILD_DIR PROGRAM.exe [ARGS...]
# The DLLs the programs ship (build/windows/bin) are found through WINEPATH.
set -euo pipefail
build="$1"
shift
. "$(dirname "$0")/wine-env.sh" "$build"
export WINEPATH="$build/bin"
# The prefix is made once; parallel tests wait for it.
if [ ! -f "$WINEPREFIX/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      wineboot --init >/dev/null 2>&1 || true
      wineserver --wait || true
      touch "$WINEPREFIX/.ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
