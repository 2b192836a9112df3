#!/usr/bin/env bash
# The installer on a computer without the WebView2 runtime (a Wine prefix has
# none), run as a player runs it, with its pages, on a headless X server: it
# asks whether to open the runtime's download page. Its finish page (the
# program's picture, "Run Ardvale Companion" ticked) is kept as a screenshot
# in WINDOWS_BUILD/installer-screenshots.
#   windows_missing_runtime.sh WINDOWS_BUILD SETUP.exe answer_setup.exe SOURCE_DIR
set -euo pipefail
win=$1 setup=$2 answer=$3 source=$4
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$0" "$@"
fi
work=$(mktemp -d)
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$source/cmake/windows/wine-env.sh" "$win"
wine_use_copy_of_prefix "$work"

wine "$setup" >/dev/null 2>&1 &
text=$(timeout 120 wine "$answer" "Ardvale Companion Setup" "Open its download page") ||
  { echo "FAIL: the installer asked nothing of the missing runtime" >&2; exit 1; }
echo "the installer asked: $text"
for words in "Microsoft Edge WebView2 Runtime, which is not installed" \
  "https://developer.microsoft.com/microsoft-edge/webview2/"; do
  [[ "$text" == *"$words"* ]] || { echo "FAIL: the question lacks \"$words\"" >&2; exit 1; }
done

# The finish page follows the answer.
shots="$win/installer-screenshots"
mkdir -p "$shots"
sleep 3
import-im6.q16 -window root "$shots/finish.png" && echo "finish page: $shots/finish.png"
