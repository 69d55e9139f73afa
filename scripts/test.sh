#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the back-end tests under a
# private D-Bus session with an unlocked keyring and a virtual display, then the
# page's unit and browser tests. Prints the wall time of each phase at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
# The tests build unoptimised into a folder of their own, beside the
# release build that run.sh and the benchmarks use.
export ORVANE_BUILD_DIR="${ORVANE_BUILD_DIR:-build-test}" ORVANE_BUILD_TYPE="${ORVANE_BUILD_TYPE:-Test}"
ORVANE_PHASE_LOG="$(mktemp)"
export ORVANE_PHASE_LOG
trap 'print_phases; rm -f "$ORVANE_PHASE_LOG"' EXIT
phase "dependencies" ./scripts/setup-deps.sh
./scripts/build.sh
dbus-run-session -- ./scripts/test-session.sh
