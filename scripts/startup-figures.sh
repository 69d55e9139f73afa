#!/usr/bin/env bash
# Runs scripts/startup-figures.mjs (its head says what it prints) under a
# private D-Bus session with an unlocked keyring of its own, as the tests do.
# Options: --window, --runs N, --binary PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
exec dbus-run-session -- ./scripts/with-keyring.sh node scripts/startup-figures.mjs "$@"
