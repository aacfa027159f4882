#!/usr/bin/env bash
# What a user runs: `wpkws -q` receiving N messages of SIZE bytes from the
# Beast peer's /send, beside beast_client doing the same, both timed as whole
# processes (start-up, connect, receive, exit) on 127.0.0.1.  Prints the
# median wall time of RUNS runs each and their ratio (above 1: wpkws is
# faster).  Not part of ctest.
#
# Usage: bench/wpkws_bench.sh [BUILD]   (default BUILD: build-bench, made as
#        in run_bench.sh)
# Environment: RUNS (default 5), CASES (default "200000x64 20000x65536"),
#              CC: the congestion control of the peer's sockets, which do
#              the sending here (as in run_bench.sh; default: the system's);
#              the output ends with the one in use.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${RUNS:-5}
source "$root/bench/beast_peer.sh"
bench_congestion
bench_build "$build" beast_server beast_client wpkws
bin=$build/bench
wpkws=$build/tools/wpkws
start_beast_peer "$bin"

ms() {  # COMMAND...: wall time in ms; fails when the command fails
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# One timed run of each, added to its column (n and size: the case's).
beast() { b+="$(ms "$bin/beast_client" "$port" recv "$n" "$size")"$'\n'; }
ours() { w+="$(ms "$wpkws" -q -x "$n" "ws://127.0.0.1:$port/send?n=$n&size=$size")"$'\n'; }

printf '%-16s %12s %12s %6s\n' run "wpkws -q ms" "beast ms" ratio
for c in ${CASES:-200000x64 20000x65536}; do
  n=${c%x*} size=${c#*x}
  w="" b=""
  # The two take turns in alternating order, so that neither always runs
  # right after the other.
  for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then ours; beast; else beast; ours; fi
  done
  wm=$(printf '%s' "$w" | median) bm=$(printf '%s' "$b" | median)
  printf '%-16s %12s %12s %6s\n' "$n x $size B" "$wm" "$bm" "$(awk -v a="$wm" -v b="$bm" 'BEGIN { printf "%.2f", b / a }')"
done
echo "congestion control: $congestion"
