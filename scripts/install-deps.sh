#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --test, the tests) need.
# Idempotent and quiet: nothing is fetched when everything is present.
set -euo pipefail

packages=(cmake ninja-build g++ ccache pkg-config libssl-dev zlib1g-dev
          qt6-base-dev libgl-dev portaudio19-dev libgtest-dev libgmock-dev
          libboost-dev libbenchmark-dev libpocketsphinx-dev pocketsphinx-en-us libspeexdsp-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(flite espeak-ng sox python3-websockets tinyproxy dante-server microsocks xvfb xauth libasound2-plugins openssl
             desktop-file-utils dpkg-dev
             clang-14 libclang-rt-14-dev)  # scripts/fuzz.sh (libFuzzer)
  # The node peer of the interop tests; a node that came with its own npm is kept.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
