#!/usr/bin/env bash
# Installs everything, builds, and starts Orvane (desktop window when a display
# is present, otherwise the headless browser transport).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
./scripts/build.sh
exec ./build/orvane "$@"
