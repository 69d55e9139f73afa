#!/usr/bin/env bash
# Runs scripts/window-memory-figures.mjs (its head says what it prints) under a
# private D-Bus session with an unlocked keyring of its own, as the tests do.
# Options: --replies 10,50, --idle-ms N, --pictures DIR, --binary PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
exec dbus-run-session -- ./scripts/with-keyring.sh node scripts/window-memory-figures.mjs "$@"
