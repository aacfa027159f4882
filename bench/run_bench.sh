#!/usr/bin/env bash
# Throughput of our client beside a Boost.Beast client, both against the same
# Beast peer (bench/beast_server.cpp) on 127.0.0.1: receiving N messages from
# /send and sending N messages to /sink, for 64-byte and 64 KiB messages.
# Each figure is the median of RUNS rounds (default 3); a round runs every client
# once.  Beside each rate stands the client's CPU time per message (all of its
# threads), since a rate that the peer sets says little of a client's own
# cost. Not part of ctest.
#
# Usage: bench/run_bench.sh [BUILD]   (default BUILD: build-bench; a new folder
#        is configured as Release, an existing one is used as it is)
# Environment: RUNS, N_SMALL (default 200000), N_LARGE (default 4000),
#              WPK_ASYNC=1 adds our client with neAsynchronous delivery,
#              SIZES (default "64 65536") and MODES (default "recv send") pick
#              figures,
#              BEAST_AGAIN=1 runs Beast's client a second time in each round
#              and gives its ratio to the first: what the ratios of two equal
#              clients scatter to on this machine today,
#              PIN=1 pins the peer to the last CPU and the clients to the
#              others (taskset), so that the scheduler's placement of the
#              three busy threads stays out of the figures,
#              CC names the TCP congestion control of every benchmark socket
#              (default: the system's).  On loopback a pacing one (bbr) makes
#              the peer's send timers, not the clients, set the receive
#              figures; CC=cubic leaves them to the clients' own work.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${RUNS:-3}

source "$root/bench/beast_peer.sh"
bench_congestion
bench_build "$build" beast_server beast_client wpk_client_bench
bin=$build/bench
peer_cpus="" client_cpus="" client_pin=()
if [[ ${PIN:-0} == 1 ]]; then
  last=$(($(nproc) - 1))
  ((last > 0)) || { echo "$(basename "$0"): PIN=1 needs two CPUs or more" >&2; exit 1; }
  peer_cpus=$last client_cpus=0
  ((last > 1)) && client_cpus=0-$((last - 1))
  client_pin=(taskset -c "$client_cpus")
fi
start_beast_peer "$bin" "$peer_cpus"

clients=(wpk)
[[ ${WPK_ASYNC:-0} == 1 ]] && clients+=(wpk-async)
[[ ${BEAST_AGAIN:-0} == 1 ]] && clients+=(beast-again)

# One round: every client once, each printing "<msgs/s> <MB/s>".  The order
# turns by one client from round to round (Beast included), so that neither
# a change of the machine's load nor what the previous run left behind falls
# on one client more than on another; a ratio is the median of the rounds'
# ratios to Beast's run of the same round.
run_client() {  # CLIENT MODE N SIZE: prints "<msgs/s> <MB/s> <CPU us/msg>"
  case $1 in
    beast | beast-again) "${client_pin[@]}" "$bin/beast_client" "$port" "$2" "$3" "$4" ;;
    wpk) "${client_pin[@]}" "$bin/wpk_client_bench" "$port" "$2" "$3" "$4" ;;
    wpk-async) "${client_pin[@]}" "$bin/wpk_client_bench" "$port" "$2" "$3" "$4" --async ;;
  esac | awk '{ print $4, $5, $6 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.3f", a / b }'; }  # A / B
# The median of the ratios in $1 (one per line), to two places.
median_ratio() { printf '%s' "$1" | grep . | median | awk '{ printf "%.2f", $1 }'; }

printf '%-5s %6s %8s | %16s %16s %8s |' mode size messages "beast msg/s" "beast MB/s" "us/msg"
for c in "${clients[@]}"; do printf ' %16s %16s %6s %8s %5s |' "$c msg/s" "$c MB/s" ratio "us/msg" cpu; done
echo
for size in ${SIZES:-64 65536}; do
  n=$([[ $size == 64 ]] && echo "${N_SMALL:-200000}" || echo "${N_LARGE:-4000}")
  for mode in ${MODES:-recv send}; do
    declare -A rates=() bytes=() ratios=() cpus=() cpu_ratios=()
    order=(beast "${clients[@]}")
    for ((i = 0; i < runs; i++)); do
      declare -A rate=() cpu=()
      for ((j = 0; j < ${#order[@]}; j++)); do
        c=${order[(i + j) % ${#order[@]}]}
        read -r rate[$c] mb cpu[$c] < <(run_client "$c" "$mode" "$n" "$size")
        rates[$c]+="${rate[$c]}"$'\n'; bytes[$c]+="$mb"$'\n'; cpus[$c]+="${cpu[$c]}"$'\n'
      done
      for c in "${clients[@]}"; do
        ratios[$c]+="$(ratio "${rate[$c]}" "${rate[beast]}")"$'\n'
        cpu_ratios[$c]+="$(ratio "${cpu[$c]}" "${cpu[beast]}")"$'\n'
      done
      unset rate cpu
    done
    printf '%-5s %6s %8s | %16s %16s %8s |' "$mode" "$size" "$n" \
      "$(printf '%s' "${rates[beast]}" | median)" "$(printf '%s' "${bytes[beast]}" | median)" \
      "$(printf '%s' "${cpus[beast]}" | median)"
    for c in "${clients[@]}"; do
      printf ' %16s %16s %6s %8s %5s |' "$(printf '%s' "${rates[$c]}" | median)" \
        "$(printf '%s' "${bytes[$c]}" | median)" \
        "$(median_ratio "${ratios[$c]}")" "$(printf '%s' "${cpus[$c]}" | median)" \
        "$(median_ratio "${cpu_ratios[$c]}")"
    done
    echo
    unset rates bytes ratios cpus cpu_ratios
  done
done
echo "ratio: median over the rounds of the client's messages per second / Beast's in the same round (above 1: faster than Beast)"
echo "us/msg: CPU time of the client process per message; cpu: median over the rounds of the client's us/msg / Beast's (below 1: less CPU than Beast)"
[[ ${BEAST_AGAIN:-0} == 1 ]] && echo "beast-again: Beast's client against itself, the scatter of a ratio between equal clients"
echo "congestion control: $congestion"
[[ ${PIN:-0} == 1 ]] && echo "pinned: the peer on CPU $peer_cpus, the clients on CPU(s) $client_cpus"
exit 0
