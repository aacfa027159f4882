# Sourced by the throughput scripts: the Release tree, the Boost.Beast peer
# on 127.0.0.1 and the median of a column of numbers.

# bench_build BUILD TARGET...: configures BUILD as Release (when new) and
# builds the targets.
bench_build() {
  local build=$1 root
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [[ ! -f /usr/include/boost/beast.hpp ]]; then
    echo "$(basename "$0"): the Boost headers are missing (apt-get install libboost-dev)" >&2
    exit 1
  fi
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWPK_BUILD_APP=OFF \
          -DWPK_BUILD_TESTS=OFF >/dev/null
  fi
  ninja -C "$build" "$@" >/dev/null
}

# start_beast_peer BIN [CPUS]: starts BIN/beast_server (pinned to CPUS when
# given) and sets port.  The peer ends when its stdin (the coprocess pipe)
# closes; the trap makes sure.
start_beast_peer() {
  local word pin=()
  [[ -n ${2:-} ]] && pin=(taskset -c "$2")
  coproc PEER { exec "${pin[@]}" "$1/beast_server"; }
  trap 'kill "$PEER_PID" 2>/dev/null || true' EXIT
  read -r word port <&"${PEER[0]}"
  [[ $word == PORT ]] || { echo "$(basename "$0"): the peer did not start" >&2; exit 1; }
}

# bench_congestion: hands CC (a TCP congestion control, empty: the system's)
# to the benchmark programs as WPK_BENCH_CC and sets congestion to the name
# in use for the output; fails when the system does not have CC.
bench_congestion() {
  local available
  export WPK_BENCH_CC=${CC:-}
  available=$(cat /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null || true)
  if [[ -n $WPK_BENCH_CC ]]; then
    [[ " $available " == *" $WPK_BENCH_CC "* ]] ||
      { echo "$(basename "$0"): congestion control $WPK_BENCH_CC is not available (available: ${available:-unknown})" >&2; exit 1; }
    congestion=$WPK_BENCH_CC
  else
    congestion="$(cat /proc/sys/net/ipv4/tcp_congestion_control 2>/dev/null || echo unknown) (the system default)"
  fi
}

# Median of the numbers on stdin, one per line ("failed" when there are none).
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "failed" }'; }
