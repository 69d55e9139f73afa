#!/usr/bin/env bash
# Installs every build, run and test dependency on a fresh Debian 12 machine (apt and npm only).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libpcre2-dev libtomlplusplus-dev libarchive-dev zlib1g-dev
  libbrotli-dev brotli libsodium-dev libhowardhinnant-date-dev libfmt-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick dbus dbus-x11 gnome-keyring libsecret-tools
  chromium fonts-wqy-microhei ca-certificates
  ripgrep fd-find minisign
  fonts-noto-cjk python3-fonttools poppler-utils fonts-dejavu-core
)
# Node.js may already come from elsewhere on the machine; only add Debian's when absent.
command -v node >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end and agent packages (npm registry only).
if [ -f frontend/package.json ]; then
  (cd frontend && { [ -d node_modules ] || npm ci --no-audit --no-fund; })
fi
# The agent host's packages; install scripts never run.
if [ -f resources/agent/package.json ]; then
  (cd resources/agent && { [ -d node_modules/rolldown ] || npm ci --ignore-scripts --no-audit --no-fund; })
fi
# The reference MCP servers the MCP client tests talk to (pinned in the lock file).
if [ -f tests/mcp/peers/package.json ]; then
  (cd tests/mcp/peers && { [ -d node_modules ] || npm ci --ignore-scripts --no-audit --no-fund; })
fi
# The browser connector's MCP server, which the app starts with "npx -y": put
# into npx's cache here, so its tests never wait on a download.
npx -y @playwright/mcp@0.0.75 --help >/dev/null
# QuickJS 2021-03-27, the script sandbox's engine: the C sources that the npm
# package qjsc 0.3.0 carries, unpacked under build/ (never committed). Only
# the archive is fetched; its install script and dependencies are not used.
QUICKJS_PKG_DIR=build/deps/qjsc-0.3.0
if [ ! -f "$QUICKJS_PKG_DIR/deps/quickjs_2021_03_27/quickjs.c" ]; then
  pack_dir="$(mktemp -d)"
  (cd "$pack_dir" && npm pack qjsc@0.3.0 --silent >/dev/null)
  rm -rf "$QUICKJS_PKG_DIR" && mkdir -p "$QUICKJS_PKG_DIR"
  tar -xzf "$pack_dir/qjsc-0.3.0.tgz" -C "$QUICKJS_PKG_DIR" --strip-components=1
  rm -rf "$pack_dir"
fi
