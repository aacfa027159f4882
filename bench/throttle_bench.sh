#!/usr/bin/env bash
# Achieved send and receive rates of the client's throttle (wpkws --throttle)
# against the Python test peer on 127.0.0.1, for a few target rates. Not part
# of ctest.
#
# Each rate is measured with two runs of different length (about SHORT and LONG
# seconds of traffic); the rate is the difference in wire bytes over the
# difference in time, so process start, connect and handshake cancel out.
# Wire bytes count the WebSocket frame headers (and the client's mask keys),
# which the throttle paces like the payload.
#
# Usage: bench/throttle_bench.sh [BUILD]   (default BUILD: build; wpkws is built
#        there when missing)
# Environment: RATES (bit/s, default "64000 512000 4000000"), SIZE (message
#              bytes, default 1000), SHORT / LONG (seconds, default 1 / 4).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rates=${RATES:-64000 512000 4000000}
size=${SIZE:-1000}
short=${SHORT:-1}
long=${LONG:-4}
wpkws=$build/tools/wpkws

if [[ ! -x /usr/bin/python3 ]] || ! /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
  echo "throttle_bench.sh: the peer needs python3-websockets (apt-get install python3-websockets)" >&2
  exit 1
fi
if [[ ! -x $wpkws ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" wpkws >/dev/null
fi

# The peer ends when its stdin (the coprocess pipe) closes; the trap makes sure.
coproc PEER { exec /usr/bin/python3 "$root/tests/peers/py_peer.py"; }
peer_pid=$PEER_PID
trap 'kill "$peer_pid" 2>/dev/null || true' EXIT
read -r word port <&"${PEER[0]}"
[[ $word == PORT ]] || { echo "throttle_bench.sh: the peer did not start" >&2; exit 1; }
base=ws://127.0.0.1:$port

# Frame header bytes of one binary message of $size bytes (server to client;
# the client adds a 4-byte mask key).
if ((size < 126)); then hdr=2; elif ((size < 65536)); then hdr=4; else hdr=10; fi

now_ns() { date +%s%N; }

# run_send N: seconds (as ns) for sending N messages through the sink.
run_send() {
  local n=$1 t0 t1
  t0=$(now_ns)
  "$wpkws" -q --throttle "$rate" -b "$size" -n "$n" -x 1 -T 600000 \
    "$base/sink?expect=$n" </dev/null >/dev/null
  t1=$(now_ns)
  echo $((t1 - t0))
}

# run_recv N: ns for receiving N messages streamed by the peer.
run_recv() {
  local n=$1 t0 t1 out
  t0=$(now_ns)
  # -w: at low rates a whole received chunk (up to 32 KiB) is held for its
  # time, so several seconds may pass without a message.
  out=$("$wpkws" -q --throttle "$rate" -w 600000 -T 600000 \
    "$base/send?n=$n&size=$size&close=1" </dev/null)
  t1=$(now_ns)
  if [[ $out != "received $n messages,"* ]]; then
    echo "throttle_bench.sh: expected $n messages at $rate bit/s, got: $out" >&2
    exit 1
  fi
  echo $((t1 - t0))
}

printf '%-9s %12s %10s %14s %8s\n' direction "target bit/s" messages "measured bit/s" ratio
for rate in $rates; do
  for dir in send recv; do
    if [[ $dir == send ]]; then wire=$((size + hdr + 4)); else wire=$((size + hdr)); fi
    n1=$(((rate * short / 8 + wire - 1) / wire))
    n2=$(((rate * long / 8 + wire - 1) / wire))
    ns1=$("run_$dir" "$n1")
    ns2=$("run_$dir" "$n2")
    awk -v d="$dir" -v r="$rate" -v n1="$n1" -v n2="$n2" -v w="$wire" -v t1="$ns1" -v t2="$ns2" '
      BEGIN {
        bits = (n2 - n1) * w * 8; sec = (t2 - t1) / 1e9;
        if (sec <= 0) { printf "%-9s %12d %10s %14s %8s\n", d, r, n1 "/" n2, "n/a", "n/a"; exit }
        m = bits / sec;
        printf "%-9s %12d %10s %14.0f %8.3f\n", d, r, n1 "/" n2, m, m / r
      }'
  done
done
