#!/usr/bin/env bash
# Runs a command with an unlocked keyring on the current D-Bus session. One
# daemon, started and unlocked in one step: a second "--start" call can win
# the bus name from the first and serve a locked keyring. Its keyrings live
# in a scratch folder, never in the user's own.
set -euo pipefail
KEYRING_DATA="$(mktemp -d)"
trap 'rm -rf "$KEYRING_DATA"' EXIT
eval "$(echo -n "orvane-test" | XDG_DATA_HOME="$KEYRING_DATA" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
"$@"
