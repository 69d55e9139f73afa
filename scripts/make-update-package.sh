#!/usr/bin/env bash
# Packs an update: a gzip tar of the application folder (the executable, its
# window module and resources/, links followed) at its top. With a minisign
# secret key it also signs the package and prints the feed's "signature"
# value (base64 of the .minisig text).
#   scripts/make-update-package.sh <build dir> <out.tar.gz> [secret key file]
set -euo pipefail
build=${1:?build dir}
out=${2:?output file}
key=${3:-}
[ -x "$build/orvane" ] || { echo "no executable in $build" >&2; exit 1; }
[ -f "$build/orvane-window.so" ] || { echo "no window module in $build" >&2; exit 1; }
[ -d "$build/resources" ] || { echo "no resources folder in $build" >&2; exit 1; }
tar -C "$build" --dereference --owner=0 --group=0 -czf "$out" orvane orvane-window.so resources
if [ -n "$key" ]; then
  minisign -S -s "$key" -m "$out" -x "$out.minisig" >/dev/null
  base64 -w0 "$out.minisig"
  echo
fi
