#!/usr/bin/env bash
# Runs the benchmarks (under a private D-Bus session with an unlocked keyring,
# as the tests do) and prints each figure as a ratio against the baseline that
# does the same work, or as a median of five, with the machine's load before
# and after the run beside the figures. The raw results stay in JSON files.
# Usage: bench-ratios.sh [--filter REGEX]... [OUT.json]
# Without a filter, one run of every benchmark (OUT, default
# <build>/bench.json). Each --filter is a run of its own of the benchmarks
# whose names match (OUT-1.json, OUT-2.json, ...), printing only its figures
# and its own load, so each group of figures has the load it ran under.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORVANE_BUILD_DIR:-build}"
filters=()
OUT="$BUILD_DIR/bench.json"
while [ $# -gt 0 ]; do
  case "$1" in
    --filter) [ $# -ge 2 ] || { echo "--filter takes a regular expression" >&2; exit 2; }; filters+=("$2"); shift 2 ;;
    *) OUT="$1"; shift ;;
  esac
done

# One run of the benchmarks matching $1 (all when empty) into $2; then its figures.
run() {
  local filter="$1" out="$2"
  echo "load before: $(uptime)"
  dbus-run-session -- bash -c '
    KEYRING_DATA="$(mktemp -d)"
    eval "$(echo -n orvane-test | XDG_DATA_HOME="$KEYRING_DATA" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    "$0" --benchmark_filter="${2:-.}" --benchmark_out="$1" --benchmark_out_format=json >/dev/null
    status=$?
    rm -rf "$KEYRING_DATA"
    exit $status' "$BUILD_DIR/orvane_bench" "$out" "$filter"
  # A filtered run leaves out the figures of the benchmarks it did not run.
  if [ -n "$filter" ]; then jq -r -f bench/ratios.jq "$out" | { grep -v ': missing$' || true; }
  else jq -r -f bench/ratios.jq "$out"; fi
  echo "load after: $(uptime)"
}

if [ ${#filters[@]} -eq 0 ]; then
  run "" "$OUT"
else
  for i in "${!filters[@]}"; do
    echo "== benchmarks matching ${filters[$i]}"
    run "${filters[$i]}" "${OUT%.json}-$((i + 1)).json"
  done
fi
