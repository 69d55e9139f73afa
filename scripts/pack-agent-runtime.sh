#!/usr/bin/env bash
# Copies the agent host (resources/agent with its installed node_modules) into
# <build>/resources/agent-runtime beside "runtime-manifest.json", which names
# the Pi coding agent package with its version and the SHA-256 of each script.
# Its host.mjs is the bundle that bundle-agent-host.mjs makes of the host and
# the package (chunks in host-chunks/); the bundler is a devDependency and is
# not copied. Without the bundler installed (node_modules from before it was
# added) it warns and copies the host unbundled, which runs the same, slower.
# Incremental: nothing is done while the inputs' hash matches the stamp.
# Without node_modules (scripts/setup-deps.sh not run) it warns and copies
# nothing, so the agent's tests fail rather than the whole build.
set -euo pipefail
cd "$(dirname "$0")/.."
SCRIPT="$PWD/scripts/pack-agent-runtime.sh"
BUNDLER="$PWD/scripts/bundle-agent-host.mjs"
SRC="$PWD/resources/agent"
BUILD_DIR="$(mkdir -p "${1:-build}" && cd "${1:-build}" && pwd)"
OUT="$BUILD_DIR/resources/agent-runtime"
STAMP="$BUILD_DIR/agent-runtime.sha256"
PACKAGE_DIR="$SRC/node_modules/@mariozechner/pi-coding-agent"

if [ ! -f "$PACKAGE_DIR/package.json" ]; then
  echo "pack-agent-runtime: $SRC/node_modules is missing; run scripts/setup-deps.sh" >&2
  exit 0
fi

inputs="$( (cd "$SRC" && sha256sum package.json package-lock.json ./*.mjs; sha256sum "$SCRIPT" "$BUNDLER"; if [ -d "$SRC/node_modules/rolldown" ]; then echo bundled; fi) | sha256sum | cut -d' ' -f1)"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$inputs" ] && [ -f "$OUT/runtime-manifest.json" ]; then
  exit 0
fi

package_field() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$PACKAGE_DIR/package.json" "$1"; }
name="$(package_field name)"
version="$(package_field version)"

STAGE="$OUT.partial"
rm -rf "$STAGE"
mkdir -p "$STAGE"
cp -a "$SRC/package.json" "$SRC/package-lock.json" "$SRC"/*.mjs "$SRC/node_modules" "$STAGE/"
if [ -d "$SRC/node_modules/rolldown" ]; then
  node "$BUNDLER" "$SRC" "$STAGE"
else
  echo "pack-agent-runtime: the bundler is not installed; run scripts/setup-deps.sh. Copying the host unbundled." >&2
fi
# Packages only the build uses stay out of the runtime.
(cd "$STAGE" && node -e '
  const lock = require("./package-lock.json");
  for (const [path, entry] of Object.entries(lock.packages)) if (entry.dev) console.log(path);' | xargs -r rm -rf
  find node_modules -mindepth 1 -maxdepth 1 -type d -empty -delete)
{
  echo "{"
  echo "  \"schemaVersion\": 1,"
  echo "  \"package\": {\"name\": \"$name\", \"version\": \"$version\"},"
  echo "  \"scripts\": {"
  first=1
  for script in "$STAGE"/*.mjs; do
    [ "$first" = 1 ] || echo ","
    first=0
    printf '    "%s": "%s"' "$(basename "$script")" "$(sha256sum "$script" | cut -d' ' -f1)"
  done
  echo ""
  echo "  }"
  echo "}"
} >"$STAGE/runtime-manifest.json"
rm -rf "$OUT"
mv "$STAGE" "$OUT"
echo "$inputs" >"$STAMP"
echo "Copied the agent runtime ($name $version) to $OUT"
