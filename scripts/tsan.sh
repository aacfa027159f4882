#!/usr/bin/env bash
# Builds the library and the base, transport, websocket, client and realtime
# tests with ThreadSanitizer in build-tsan and runs them with ctest.
#   scripts/tsan.sh [ctest -R regex]
# JOBS (default 2) sets the build's parallelism.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-tsan"
jobs="${JOBS:-2}"
folders=(base transport websocket client realtime)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWPK_BUILD_APP=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null || exit 1

targets=()
for f in "${folders[@]}"; do targets+=("tests/$f/all"); done
ninja -C "$build" -j"$jobs" "${targets[@]}" || exit 1

# A report fails the test (exit code 66); second_deadlock_stack helps reading
# lock-order reports.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 exitcode=66 second_deadlock_stack=1}"

status=0
regex=()
[[ $# -gt 0 ]] && regex=(-R "$1")
for f in "${folders[@]}"; do
  echo "== $f"
  log="$build/ctest-$f.log"
  ctest --test-dir "$build/tests/$f" --output-on-failure --timeout 600 "${regex[@]}" >"$log" 2>&1
  rc=$?
  [[ $rc -ne 0 ]] && status=1
  # ctest's summary (and the names of the failed tests).
  sed -n '/tests passed\|tests failed/,$p' "$log"
done
exit $status
