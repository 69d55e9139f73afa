#!/usr/bin/env bash
# Runs inside dbus-run-session: starts the keyring and Xvfb, then the tests.
# dbus-run-session -- ./scripts/test-session.sh -R Name runs only the matching back-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test build of test.sh; the page's browser tests start its executable too.
export ORVANE_BUILD_DIR="${ORVANE_BUILD_DIR:-build-test}"

XVFB_DISPLAY=":$((90 + RANDOM % 100))"
Xvfb "$XVFB_DISPLAY" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
export ORVANE_TEST_DISPLAY="$XVFB_DISPLAY"

# Arguments pick back-end tests by CTest's own options (-R, -E) and skip the page's tests.
source scripts/phases.sh
status=0
WITH_KEYRING="$PWD/scripts/with-keyring.sh"
back_end_tests() { (cd "$ORVANE_BUILD_DIR" && "$WITH_KEYRING" ctest --output-on-failure -j"$(nproc)" "$@"); }
page_tests() { (cd frontend && npm run "$1" --silent); }
# The browser tests' back ends get a session bus and keyring of their own, so
# no secret a back-end test left behind reaches the app under test.
browser_tests() { (cd frontend && dbus-run-session -- "$WITH_KEYRING" npm run test:e2e --silent); }
phase "back-end tests" back_end_tests "$@" || status=1
if [ $# -eq 0 ] && [ -f frontend/package.json ]; then
  phase "page unit tests" page_tests test:unit || status=1
  phase "browser tests" browser_tests || status=1
fi
exit $status
