#!/usr/bin/env bash
# Builds the library, the tools and the tests (no window) with
# AddressSanitizer and UndefinedBehaviorSanitizer in ./build-asan and runs
# every test that does not need a window (arguments go to ctest).
# WPK_ASAN_BUILD_ONLY=1 stops after the build; WPK_JOBS sets the parallelism
# (default 2).  The tree is compiled with -O1 and line tables only (-g1): the
# sanitizers' reports keep file and line, the build takes far less time.
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# g++ warns falsely inside the standard headers (std::regex, std::fill) under
# the sanitizers' instrumentation; the normal build keeps these warnings.
flags+=" -Wno-maybe-uninitialized -Wno-stringop-overflow"
# Configured on every call (a no-op when nothing changed), so that a change of
# the flags here reaches an existing tree.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWPK_BUILD_APP=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ninja -C build-asan -j"${WPK_JOBS:-2}" --quiet
[[ "${WPK_ASAN_BUILD_ONLY:-0}" == 1 ]] && exit 0
cd build-asan
export WPK_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# ALSA's plugins, loaded and unloaded again by PortAudio, keep small
# allocations to the end that leak checking cannot attribute (their module
# is gone by then): the real capture path runs without leak checking.
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" ctest --output-on-failure -R '^PortAudio' "$@"
exec ctest --output-on-failure -j"${WPK_JOBS:-2}" -E '^PortAudio' "$@"
