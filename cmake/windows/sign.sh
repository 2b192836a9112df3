#!/usr/bin/env bash
# Authenticode-signs one Windows file in place with the build's code-signing
# certificate (Debian's osslsigncode): SHA-256, countersigned by the
# timestamp server the settings name, so that the signature outlives the
# certificate.
#   sign.sh SETTINGS FILE
# SETTINGS is a shell file of the build's (cmake/windows/Installer.cmake)
# that sets cert, key, password_file (may be empty), timestamp_url and
# info_url: file names and addresses, never a secret.
set -euo pipefail
settings=$1 file=$2
. "$settings"
args=(sign -h sha256 -n "Ardvale Companion" -i "$info_url" -certs "$cert" -key "$key"
      -ts "$timestamp_url")
if [ -n "${password_file:-}" ]; then args+=(-readpass "$password_file"); fi
rm -f "$file.signed"
if ! output=$(osslsigncode "${args[@]}" -in "$file" -out "$file.signed" 2>&1); then
  rm -f "$file.signed"
  echo "signing ${file##*/} failed: $output" >&2
  exit 1
fi
mv "$file.signed" "$file"
echo "signed ${file##*/}"
