#!/usr/bin/env bash
# Makes the installer with makensis from the build's settings, signing the
# uninstaller and the installer when given signing settings, and prints the
# installer's SHA-256 for the update manifest.
#   make-installer.sh INSTALLER_SETTINGS OUT.exe [SIGN_SETTINGS]
# INSTALLER_SETTINGS is written by cmake/windows/Installer.cmake; SIGN_SETTINGS
# is what cmake/windows/sign.sh reads.
set -euo pipefail
settings=$1 out=$2 sign_settings=${3:-}
. "$settings"
defines=("-DVERSION=$version" "-DOUTFILE=$out" "-DICON=$icon" "-DPICTURE=$picture"
         "-DFILE_LIST=$file_list" "-DMAIN_PROGRAM=$main_program")
if [ -n "$sign_settings" ]; then
  defines+=("-DSIGN_SCRIPT=$sign_script" "-DSIGN_SETTINGS=$sign_settings")
fi
"$makensis" -V2 -WX "${defines[@]}" "$script"
if [ -z "$sign_settings" ]; then
  echo "unsigned: no code-signing certificate was given (ARDVALE_SIGN_CERT)"
fi
echo "SHA-256 $(sha256sum "$out" | cut -d' ' -f1)  ${out##*/}"
