#!/usr/bin/env bash
# Throughput of our client beside a Boost.Beast client, both against the same
# Beast peer (bench/beast_server.cpp) on 127.0.0.1: receiving N messages from
# /send and sending N messages to /sink, for 64-byte and 64 KiB messages.
# Each figure is the median of RUNS runs (default 3). Not part of ctest.
#
# Usage: bench/run_bench.sh [BUILD]   (default BUILD: build-bench; a new folder
#        is configured as Release, an existing one is used as it is)
# Environment: RUNS, N_SMALL (default 200000), N_LARGE (default 4000),
#              WPK_ASYNC=1 adds our client with neAsynchronous delivery.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${RUNS:-3}

if [[ ! -f /usr/include/boost/beast.hpp ]]; then
  echo "run_bench.sh: the Boost headers are missing (apt-get install libboost-dev)" >&2
  exit 1
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWPK_BUILD_APP=OFF \
        -DWPK_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" beast_server beast_client wpk_client_bench >/dev/null
bin=$build/bench

# The peer ends when its stdin (the coprocess pipe) closes; the trap makes sure.
coproc PEER { exec "$bin/beast_server"; }
trap 'kill "$PEER_PID" 2>/dev/null || true' EXIT
read -r word port <&"${PEER[0]}"
[[ $word == PORT ]] || { echo "run_bench.sh: the peer did not start" >&2; exit 1; }

# median of the runs of one client: prints "<msgs/s> <MB/s>"
measure() {
  local i
  for ((i = 0; i < runs; i++)); do
    "$@" | awk '{ print $4, $5 }'
  done | sort -n | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'
}

clients=(wpk)
[[ ${WPK_ASYNC:-0} == 1 ]] && clients+=(wpk-async)

printf '%-5s %6s %8s | %16s %16s |' mode size messages "beast msg/s" "beast MB/s"
for c in "${clients[@]}"; do printf ' %16s %16s %6s |' "$c msg/s" "$c MB/s" ratio; done
echo
for size in 64 65536; do
  n=$([[ $size == 64 ]] && echo "${N_SMALL:-200000}" || echo "${N_LARGE:-4000}")
  for mode in recv send; do
    read -r bm bmb < <(measure "$bin/beast_client" "$port" "$mode" "$n" "$size")
    printf '%-5s %6s %8s | %16s %16s |' "$mode" "$size" "$n" "$bm" "$bmb"
    for c in "${clients[@]}"; do
      extra=()
      [[ $c == wpk-async ]] && extra=(--async)
      read -r wm wmb < <(measure "$bin/wpk_client_bench" "$port" "$mode" "$n" "$size" "${extra[@]}")
      printf ' %16s %16s %6s |' "$wm" "$wmb" "$(awk -v a="$wm" -v b="$bm" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "failed" }')"
    done
    echo
  done
done
echo "ratio: our messages per second / Beast's (above 1: ours is faster)"
