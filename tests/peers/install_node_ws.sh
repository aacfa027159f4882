#!/usr/bin/env bash
# Installs the node "ws" package (major 8) for node_peer.js into BUILD/node_peer
# (run the peer with NODE_PATH=BUILD/node_peer/node_modules). Idempotent and
# quiet: nothing is fetched when a ws 8 is already there.
# Usage: install_node_ws.sh BUILD
set -euo pipefail

prefix="${1:?usage: install_node_ws.sh BUILD}/node_peer"
pkg="$prefix/node_modules/ws/package.json"
if [[ -f "$pkg" ]] && node -e "process.exit(require('$pkg').version.startsWith('8.') ? 0 : 1)"; then
  exit 0
fi
mkdir -p "$prefix"
npm install --prefix "$prefix" --no-audit --no-fund --no-package-lock --silent ws@8 >/dev/null
