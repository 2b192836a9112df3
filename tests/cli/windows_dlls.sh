#!/usr/bin/env bash
# Lists the DLLs a Windows program of this build imports and fails when one
# is neither a part of Windows nor a DLL the program ships beside it.
#   windows_dlls.sh PROGRAM.exe
set -euo pipefail
program=$1
shipped='^(libsodium|webview2loader)\.dll$'
# Windows' own libraries: the kernel, the C runtime, and the system's
# drawing, security, networking, shell and COM libraries.
system='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|crypt32|bcrypt|winhttp|ws2_32|iphlpapi|msvcrt|ntdll|shlwapi|secur32|userenv|version|api-ms-win-[a-z0-9-]+)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
echo "$(basename "$program") imports:" $imports
bad=0
for dll in $imports; do
  lower=${dll,,}
  if [[ ! $lower =~ $system && ! $lower =~ $shipped ]]; then
    echo "not a system DLL and not shipped: $dll" >&2
    bad=1
  fi
done
exit $bad
