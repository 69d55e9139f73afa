#!/usr/bin/env bash
# Runs every benchmark in one run (under a private D-Bus session with an
# unlocked keyring, as the tests do) and prints each figure as a ratio against
# the baseline that does the same work. The raw results stay in the JSON file.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORVANE_BUILD_DIR:-build}"
OUT="${1:-$BUILD_DIR/bench.json}"
# The machine's load beside the figures: they are ratios of one run, but a
# busy machine still moves them.
echo "load before: $(uptime)"
dbus-run-session -- bash -c '
  KEYRING_DATA="$(mktemp -d)"
  eval "$(echo -n orvane-test | XDG_DATA_HOME="$KEYRING_DATA" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  "$0" --benchmark_out="$1" --benchmark_out_format=json >/dev/null
  status=$?
  rm -rf "$KEYRING_DATA"
  exit $status' "$BUILD_DIR/orvane_bench" "$OUT"
jq -r -f bench/ratios.jq "$OUT"
echo "load after: $(uptime)"
