#!/usr/bin/env bash
# Installs every build, run and test dependency on a fresh Debian 12 machine (apt and npm only).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libpcre2-dev libtomlplusplus-dev libarchive-dev zlib1g-dev
  libbrotli-dev brotli libsodium-dev libhowardhinnant-date-dev libfmt-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick dbus dbus-x11 gnome-keyring libsecret-tools
  chromium fonts-wqy-microhei ca-certificates
  ripgrep fd-find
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
  (cd resources/agent && { [ -d node_modules ] || npm ci --ignore-scripts --no-audit --no-fund; })
fi
# The reference MCP servers the MCP client tests talk to (pinned in the lock file).
if [ -f tests/mcp/peers/package.json ]; then
  (cd tests/mcp/peers && { [ -d node_modules ] || npm ci --ignore-scripts --no-audit --no-fund; })
fi
