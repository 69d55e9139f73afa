#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the back-end tests under a
# private D-Bus session with an unlocked keyring and a virtual display, then the
# page's unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
./scripts/build.sh
exec dbus-run-session -- ./scripts/test-session.sh
