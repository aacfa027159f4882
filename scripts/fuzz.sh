#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in ./build-fuzz and runs
# each one for SECONDS (default 30) on a copy of its corpus in fuzz/corpus/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# One line per target: executions, coverage, result.  A crashing input is
# kept as build-fuzz/findings/<target>/crash-* and the script fails.
# WPK_JOBS sets the build's parallelism (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2; }

cxx="${WPK_FUZZ_CXX:-clang++-14}"
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/install-deps.sh --test)" >&2; exit 1; }
if [[ ! -f build-fuzz/build.ninja ]]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DWPK_BUILD_FUZZ=ON -DWPK_BUILD_APP=OFF -DWPK_BUILD_TESTS=OFF >/dev/null
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
ninja -C build-fuzz -j"${WPK_JOBS:-2}" --quiet "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
failed=0
for t in "${targets[@]}"; do
  work="build-fuzz/runs/$t"
  findings="build-fuzz/findings/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  cp -r "fuzz/corpus/$t/." "$work/corpus/" 2>/dev/null || true
  log="$work/fuzz.log"
  status=0
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work/corpus" >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -oE '(#[0-9]+|DONE).*cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  if [[ $status -eq 0 ]]; then
    result="ok"
  else
    result="FAILED (exit $status, see $log; inputs in $findings)"
    failed=1
  fi
  printf '%-20s %10s runs  %-20s %s\n' "$t" "${runs:-?}" "${cov:-cov: ?}" "$result"
done
exit $failed
