#!/usr/bin/env bash
# Throughput of our client beside a Boost.Beast client, both against the same
# Beast peer (bench/beast_server.cpp) on 127.0.0.1: receiving N messages from
# /send and sending N messages to /sink, for 64-byte and 64 KiB messages.
# Each figure is the median of RUNS rounds (default 3); a round runs every client
# once. Not part of ctest.
#
# Usage: bench/run_bench.sh [BUILD]   (default BUILD: build-bench; a new folder
#        is configured as Release, an existing one is used as it is)
# Environment: RUNS, N_SMALL (default 200000), N_LARGE (default 4000),
#              WPK_ASYNC=1 adds our client with neAsynchronous delivery,
#              SIZES (default "64 65536") and MODES (default "recv send") pick
#              figures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${RUNS:-3}

source "$root/bench/beast_peer.sh"
bench_build "$build" beast_server beast_client wpk_client_bench
bin=$build/bench
start_beast_peer "$bin"

clients=(wpk)
[[ ${WPK_ASYNC:-0} == 1 ]] && clients+=(wpk-async)

# One round: every client once, Beast first, each printing "<msgs/s> <MB/s>".
# The rounds alternate the clients, so that a change of the machine's load
# falls on all of them alike; a ratio is the median of the rounds' ratios.
run_client() {  # CLIENT MODE N SIZE
  case $1 in
    beast) "$bin/beast_client" "$port" "$2" "$3" "$4" ;;
    wpk) "$bin/wpk_client_bench" "$port" "$2" "$3" "$4" ;;
    wpk-async) "$bin/wpk_client_bench" "$port" "$2" "$3" "$4" --async ;;
  esac | awk '{ print $4, $5 }'
}

printf '%-5s %6s %8s | %16s %16s |' mode size messages "beast msg/s" "beast MB/s"
for c in "${clients[@]}"; do printf ' %16s %16s %6s |' "$c msg/s" "$c MB/s" ratio; done
echo
for size in ${SIZES:-64 65536}; do
  n=$([[ $size == 64 ]] && echo "${N_SMALL:-200000}" || echo "${N_LARGE:-4000}")
  for mode in ${MODES:-recv send}; do
    declare -A rates=() bytes=() ratios=()
    for ((i = 0; i < runs; i++)); do
      read -r bm bmb < <(run_client beast "$mode" "$n" "$size")
      rates[beast]+="$bm"$'\n'; bytes[beast]+="$bmb"$'\n'
      for c in "${clients[@]}"; do
        read -r wm wmb < <(run_client "$c" "$mode" "$n" "$size")
        rates[$c]+="$wm"$'\n'; bytes[$c]+="$wmb"$'\n'
        ratios[$c]+="$(awk -v a="$wm" -v b="$bm" 'BEGIN { if (a > 0 && b > 0) printf "%.3f", a / b }')"$'\n'
      done
    done
    printf '%-5s %6s %8s | %16s %16s |' "$mode" "$size" "$n" \
      "$(printf '%s' "${rates[beast]}" | median)" "$(printf '%s' "${bytes[beast]}" | median)"
    for c in "${clients[@]}"; do
      printf ' %16s %16s %6s |' "$(printf '%s' "${rates[$c]}" | median)" \
        "$(printf '%s' "${bytes[$c]}" | median)" \
        "$(printf '%s' "${ratios[$c]}" | grep . | median | awk '{ printf "%.2f", $1 }')"
    done
    echo
    unset rates bytes ratios
  done
done
echo "ratio: median over the rounds of our messages per second / Beast's in the same round (above 1: ours is faster)"
