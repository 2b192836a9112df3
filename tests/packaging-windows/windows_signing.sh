#!/usr/bin/env bash
# Code signing with a throw-away certificate made here: the programs, the
# installer and the uninstaller it writes are Authenticode-signed with a
# timestamp from a timestamp authority on 127.0.0.1, osslsigncode accepts
# each signature, and refuses a file with one byte changed. A build without
# a certificate says that it is unsigned.
#   windows_signing.sh WINDOWS_BUILD SOURCE_DIR
set -euo pipefail
win=$1 source=$2
for tool in osslsigncode openssl makensis; do
  if ! command -v $tool >/dev/null; then
    echo "$tool is not installed (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
settings="$win/installer/installer-settings.sh"
stage="$win/installer/programs"
if [ ! -f "$settings" ] || ! ls "$stage"/*.exe >/dev/null 2>&1; then
  echo "the installer's settings or programs are missing: build the windows preset first" >&2
  exit 1
fi

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$source/cmake/windows/wine-env.sh" "$win"
wine_use_copy_of_prefix "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cd "$work"

echo "== a certificate authority, a signer whose key has a password, a timestamp authority"
ca() {  # ca NAME: a self-signed authority
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
    -subj "/CN=Ardvale test $1" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
issue() {  # issue NAME CA USAGE: a certificate for NAME from CA, for USAGE
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=Ardvale test $1" \
    2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' \
    "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 2 -extfile "$1.ext" 2>/dev/null
}
ca signing-ca
issue signer signing-ca codeSigning
printf 'not-a-real-password\n' >password.txt
openssl pkey -in signer.key -aes256 -passout file:password.txt -out signer-locked.key
ca timestamp-ca
issue timestamper timestamp-ca timeStamping
echo 01 >tsa-serial
cat >tsa.cnf <<CONF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $work/tsa-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CONF
python3 "$source/tests/packaging-windows/timestamp_server.py" tsa.cnf timestamper.pem timestamper.key port &
server=$!
for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
[ -s port ] || fail "the timestamp authority did not start"
cat >sign-settings.sh <<SETTINGS
cert='$work/signer.pem'
key='$work/signer-locked.key'
password_file='$work/password.txt'
timestamp_url='http://127.0.0.1:$(cat port)'
info_url='https://ardvale.example'
SETTINGS
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

verify() {  # verify FILE: osslsigncode's verdict, trusting the test's authorities
  osslsigncode verify -CAfile signing-ca.pem -TSA-CAfile timestamp-ca.pem -in "$1" >"$1.verify" 2>&1
}

echo "== the programs, signed as the build signs them"
mkdir programs
cp "$stage"/*.exe programs/
for program in programs/*.exe; do
  bash "$source/cmake/windows/sign.sh" sign-settings.sh "$program"
  verify "$program" || fail "$program: $(cat "$program.verify")"
  # osslsigncode before 2.6 says "Timestamp Verified by", later ones
  # "Timestamp Server Signature verification: ok".
  grep -q -E 'Timestamp Verified by|Timestamp Server Signature verification: ok' "$program.verify" ||
    fail "$program has no verified timestamp: $(cat "$program.verify")"
done

echo "== the installer and its uninstaller, signed as makensis writes them"
# The build's file list, with the signed programs in place of the build's.
sed "s|$stage|$work/programs|g" "$(. "$settings"; echo "$file_list")" >files.nsh
sed "s|^file_list=.*|file_list='$work/files.nsh'|" "$settings" >installer-settings.sh
bash "$source/cmake/windows/make-installer.sh" "$work/installer-settings.sh" "$work/ArdvaleCompanion-signed.exe" \
  "$work/sign-settings.sh" | tee make-installer.out
grep -q '^SHA-256 [0-9a-f]\{64\}  ArdvaleCompanion-signed.exe$' make-installer.out || fail "no SHA-256 printed"
verify ArdvaleCompanion-signed.exe ||
  fail "the installer: $(cat ArdvaleCompanion-signed.exe.verify)"

timeout 120 wine ArdvaleCompanion-signed.exe /S || fail "the signed installer failed with $?"
installed="$WINEPREFIX/drive_c/users/$wine_user/AppData/Local/Programs/Ardvale Companion"
[ -f "$installed/uninstall.exe" ] || fail "no uninstaller in $installed"
for file in "$installed"/*.exe; do
  cp "$file" check.exe
  verify check.exe || fail "installed ${file##*/}: $(cat check.exe.verify)"
done
echo "every installed program and the uninstaller are signed: $(cd "$installed" && ls *.exe | xargs)"

echo "== one byte changed"
cp ArdvaleCompanion-signed.exe changed.exe
offset=$(($(stat -c %s changed.exe) / 2))
byte=$(od -An -tu1 -j "$offset" -N1 changed.exe | tr -d ' ')
printf "\\x$(printf %02x $(((byte + 1) % 256)))" | dd of=changed.exe bs=1 seek="$offset" conv=notrunc 2>/dev/null
if verify changed.exe; then fail "a changed installer still verifies"; fi
echo "refused: $(grep -i 'mismatch\|failed' changed.exe.verify | head -1)"

echo "== a build without a certificate"
bash "$source/cmake/windows/make-installer.sh" "$settings" "$work/ArdvaleCompanion-unsigned.exe" | tee unsigned.out
grep -q '^unsigned: ' unsigned.out || fail "the unsigned build does not say so"
if verify ArdvaleCompanion-unsigned.exe; then fail "an unsigned installer verifies"; fi
echo "signing verified"
