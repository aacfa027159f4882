#!/usr/bin/env bash
# Builds the library, the tools and the tests (no window) with
# AddressSanitizer and UndefinedBehaviorSanitizer in ./build-asan and runs
# every test that does not need a window.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build-asan/build.ninja ]]; then
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWPK_BUILD_APP=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
ninja -C build-asan -j"${WPK_JOBS:-2}" --quiet
cd build-asan
export WPK_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# ALSA's plugins, loaded and unloaded again by PortAudio, keep small
# allocations to the end that leak checking cannot attribute (their module
# is gone by then): the real capture path runs without leak checking.
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" ctest --output-on-failure -R '^PortAudio' "$@"
exec ctest --output-on-failure -j"${WPK_JOBS:-2}" -E '^PortAudio' "$@"
