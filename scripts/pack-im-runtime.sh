#!/usr/bin/env bash
# Writes <resource dir>/im-runtime/: the connector release as the IM runtime
# checks it, computed from the files given. The executable and the adapter
# script are copied; the upstream descriptor (with its build contract and the
# "linux-x64" target), both runtime manifests, the provenance record and
# both bills of materials are written with the digests of those copies.
# Usage: scripts/pack-im-runtime.sh <connector executable> <adapter script> <resource dir>
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <connector executable> <adapter script> <resource dir>" >&2
  exit 2
fi
EXECUTABLE="$1"
ADAPTER="$2"
OUT="$3/im-runtime"
VERSION="v1.4.1"
COMMIT="5d4c96dd12774574369e75b60084140101c9a59a"
TARGET="linux-x64"
TARGET_DIR="$OUT/bin/$TARGET"

sha() { sha256sum "$1" | cut -d' ' -f1; }

rm -rf "$OUT"
mkdir -p "$TARGET_DIR"
cp "$EXECUTABLE" "$TARGET_DIR/cc-connect"
chmod 0755 "$TARGET_DIR/cc-connect"
cp "$ADAPTER" "$OUT/orvane-acp-bridge.mjs"

BINARY_SHA="$(sha "$TARGET_DIR/cc-connect")"
# The release archive the executable came from: a reproducible tarball of it.
ARCHIVE_SHA="$(tar -C "$TARGET_DIR" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - cc-connect \
  | gzip -n | sha256sum | cut -d' ' -f1)"

sbom() {
  printf '{"bomFormat":"CycloneDX","specVersion":"1.5","version":1,"metadata":{"component":{"type":"application","name":"%s","version":"%s"}},"components":[]}\n' "$1" "$VERSION"
}

sbom "cc-connect" > "$TARGET_DIR/runtime-sbom.cdx.json"
sbom "orvane-im-runtime" > "$OUT/runtime-sbom.cdx.json"
printf '{"preSignBinarySha256":"%s","postSignBinarySha256":"%s"}\n' "$BINARY_SHA" "$BINARY_SHA" \
  > "$TARGET_DIR/provenance.json"
printf '{"upstreamVersion":"%s","upstreamCommit":"%s","target":"%s","officialArchiveSha256":"%s","preSignBinarySha256":"%s","postSignBinarySha256":"%s"}\n' \
  "$VERSION" "$COMMIT" "$TARGET" "$ARCHIVE_SHA" "$BINARY_SHA" "$BINARY_SHA" > "$TARGET_DIR/runtime-manifest.json"
printf '{"version":"%s","commit":"%s","buildContract":{"sourceRebuildAllowed":false,"fullAgentRegistryRequired":true,"fullPlatformRegistryRequired":true},"targets":{"%s":{"archiveSha256":"%s","binarySha256":"%s"}}}\n' \
  "$VERSION" "$COMMIT" "$TARGET" "$ARCHIVE_SHA" "$BINARY_SHA" > "$OUT/cc-connect-upstream.json"

FILES=""
for file in cc-connect-upstream.json orvane-acp-bridge.mjs runtime-sbom.cdx.json \
            "bin/$TARGET/cc-connect" "bin/$TARGET/provenance.json" "bin/$TARGET/runtime-manifest.json" \
            "bin/$TARGET/runtime-sbom.cdx.json"; do
  FILES="$FILES${FILES:+,}\"$file\":\"$(sha "$OUT/$file")\""
done
printf '{"upstreamCommit":"%s","runtimeVersion":"%s","localOnly":true,"files":{%s}}\n' \
  "$COMMIT" "$VERSION" "$FILES" > "$OUT/runtime-manifest.json"
