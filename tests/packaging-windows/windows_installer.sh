#!/usr/bin/env bash
# The Windows installer under Wine, in a throw-away copy of the build's
# prefix, on a headless X server: a silent install puts the programs, their
# DLLs and licences, the Start-menu shortcut and the uninstall entry in
# place; the installed ardvale-cli.exe decodes a sample capture with nothing
# but its own folder to find DLLs in; an install over a running program ends
# it, replaces its files and keeps the user's configuration and queue; a
# silent removal while it runs ends it and takes all of that, the program's
# cache and log and the start-with-Windows value away and keeps the user's
# configuration. (Without the WebView2 runtime the program waits in its
# message box that says so: it runs, with its window, until it is ended.)
#   windows_installer.sh WINDOWS_BUILD SETUP.exe LINUX_BUILD SOURCE_DIR
set -euo pipefail
win=$1 setup=$2 linux=$3 source=$4
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$0" "$@"
fi
if ! command -v makensis >/dev/null; then
  echo "makensis is not installed (scripts/setup.sh installs nsis): no installer to test"
  exit 77
fi
capture_bin="$linux/tools/sample-capture/sample-capture"
for needed in "$setup" "$capture_bin"; do
  if [ ! -e "$needed" ]; then
    echo "$needed is missing: build the windows and default presets first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$source/cmake/windows/wine-env.sh" "$win"
wine_use_copy_of_prefix "$work"

# A blocking message box would hang a silent run: fail instead.
run() { timeout 120 wine "$@"; }
fail() {
  echo "$*" >&2
  exit 1
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

user_dir="$WINEPREFIX/drive_c/users/$wine_user"
folder="$user_dir/AppData/Local/Programs/Ardvale Companion"
folder_windows="C:\\users\\$wine_user\\AppData\\Local\\Programs\\Ardvale Companion"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Ardvale Companion.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ArdvaleCompanion'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
config="$user_dir/AppData/Roaming/ardvale"
local_data="$user_dir/AppData/Local/ardvale"

# Every program of the build and every DLL it ships beside them.
shipped=(ardvale-cli.exe uninstall.exe COPYRIGHT.txt)
if [ -e "$win/src/shell/ardvale-companion.exe" ]; then shipped+=(ardvale-companion.exe); fi
for dll in "$win"/bin/*.dll; do shipped+=("$(basename "$dll")"); done

echo "== silent install"
run "$setup" /S || fail "setup.exe /S failed with $?"
for file in "${shipped[@]}"; do
  [ -s "$folder/$file" ] || fail "not installed: $file"
done
# Each licence the notice names is there.
for licence in $(grep -o 'licenses/[a-z0-9.-]*\.txt' "$folder/COPYRIGHT.txt"); do
  [ -s "$folder/$licence" ] || fail "the notice names $licence, which is not installed"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
for value in DisplayName DisplayVersion Publisher DisplayIcon UninstallString QuietUninstallString \
  InstallLocation NoModify NoRepair EstimatedSize; do
  run reg query "$uninstall_key" /v "$value" >/dev/null 2>&1 || fail "uninstall entry lacks $value"
done
# The web view's loader is the WebView2 SDK's, byte for byte, never the
# tests' own build of it.
sdk_loader=$(ls "$win"/deps/nuget/packages/microsoft.web.webview2/*/build/native/x64/WebView2Loader.dll)
cmp -s "$folder/WebView2Loader.dll" "$sdk_loader" ||
  fail "the installed WebView2Loader.dll is not the SDK's ($sdk_loader)"
echo "installed: ${shipped[*]}, the shortcut and the uninstall entry"

echo "== the installed program decodes a capture"
"$capture_bin" "$work/visit.pcap" 1
events=$(run "$folder/ardvale-cli.exe" decode "$(windows_path "$work/visit.pcap")" 2>/dev/null |
  grep -c '"kind":"market_batch"' || true)
echo "decode found $events market batch(es)"
[ "$events" -eq 1 ]

# Starts the installed desktop program and waits until it runs: its window
# and its message box are up, and its log file tells why it waits.
program=
start_program() {
  : >"$work/program.err"
  wine "$folder/ardvale-companion.exe" 2>"$work/program.err" &
  program=$!
  for _ in $(seq 600); do
    grep -q "WebView2 Runtime" "$work/program.err" && break
    kill -0 $program 2>/dev/null || fail "the program ended at once: $(cat "$work/program.err")"
    sleep 0.1
  done
  grep -q "WebView2 Runtime" "$local_data/logs/companion.log" 2>/dev/null ||
    fail "the program's log file does not tell why it waits"
}
# Waits for the started program to have ended.
program_ended() {
  for _ in $(seq 300); do
    kill -0 $program 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $program 2>/dev/null; then return 1; fi
  grep -q "the installer asked the program to end" "$work/program.err"
}

# A player's configuration and a batch waiting to be sent, as the program
# writes them (the running program keeps both as they are), and whether
# they are still there unchanged.
write_player_data() {
  mkdir -p "$config/market-queue"
  printf '{\n  "base_url": "https://ardvale.example",\n  "region": "europe"\n}' >"$config/companion.json"
  batch="$config/market-queue/$(date +%s)000000000-kept.json"
  printf '{"batch_id":"kept","region":"europe","captured_at":"%s","orders":[{"Id":1}]}' \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$batch"
  cp "$config/companion.json" "$batch" "$work/"
}
player_data_kept() {
  cmp -s "$config/companion.json" "$work/companion.json" && cmp -s "$batch" "$work/${batch##*/}"
}

if [ -e "$folder/ardvale-companion.exe" ]; then
  echo "== an install over an older one whose program runs"
  echo "an older version's notice" >"$folder/COPYRIGHT.txt"
  write_player_data
  start_program
  run "$setup" /S || fail "setup.exe /S over a running program failed with $?"
  program_ended || fail "the running program was not ended: $(cat "$work/program.err")"
  cmp -s "$folder/COPYRIGHT.txt" "$source/packaging/windows/COPYRIGHT.txt" ||
    fail "the older version's file was not replaced"
  player_data_kept || fail "the update did not keep the configuration and queue"
  echo "the running program ended, its files were replaced, the configuration and queue kept"
  start_program
  mkdir -p "$local_data/WebView2/EBWebView"
  echo cache >"$local_data/WebView2/EBWebView/Local State"
fi

echo "== silent removal"
run reg add "$run_key" /v "Ardvale Companion" /t REG_SZ /d "\"$folder_windows\\ardvale-companion.exe\"" /f >/dev/null
run reg query "$run_key" /v "Ardvale Companion" >/dev/null 2>&1 || fail "could not set the Run value"
write_player_data
# _?= runs the uninstaller in place and waits for it; it cannot remove
# itself then, so it is the one file left. Its folder must follow unquoted,
# blank included, which only a batch file passes on as written; the batch
# file names it through %LOCALAPPDATA%, since cmd reads its text in the
# console's code page and the user's name is not ASCII.
printf '@"%%LOCALAPPDATA%%\\Programs\\Ardvale Companion\\uninstall.exe" /S _?=%%LOCALAPPDATA%%\\Programs\\Ardvale Companion\r\n@exit /b %%errorlevel%%\r\n' \
  >"$work/uninstall.bat"
run cmd /c "$(windows_path "$work/uninstall.bat")" || fail "uninstall.exe /S failed with $?"
if [ -n "$program" ]; then
  program_ended || fail "the running program was not ended: $(cat "$work/program.err")"
  [ ! -e "$local_data" ] || fail "left of the program's own data: $(find "$local_data" | xargs)"
fi
left=$(cd "$folder" && find . -mindepth 1 | sort | xargs)
[ "$left" = "./uninstall.exe" ] || fail "left in the program folder: $left"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
if run reg query "$uninstall_key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
if run reg query "$run_key" /v "Ardvale Companion" >/dev/null 2>&1; then
  fail "the start-with-Windows value is still there"
fi
player_data_kept || fail "the user's configuration or queue was removed or changed"
echo "removed; the configuration and queue in $config are kept"
