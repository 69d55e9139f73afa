#!/usr/bin/env bash
# Builds the page, the resources and the back end into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
BUILD_DIR="${ORVANE_BUILD_DIR:-build}"
BUILD_TYPE="${ORVANE_BUILD_TYPE:-RelWithDebInfo}"
# Every core by default; fewer where other builds share the machine's memory.
BUILD_JOBS="${ORVANE_BUILD_JOBS:-$(nproc)}"
build_page() { (cd frontend && npm run build --silent); }
build_back_end() {
  ./scripts/pack-node-runtime.sh "$BUILD_DIR"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
  cmake --build "$BUILD_DIR" -j"$BUILD_JOBS"
}
if [ -f frontend/package.json ]; then
  phase "page build" build_page
fi
phase "back-end build" build_back_end
