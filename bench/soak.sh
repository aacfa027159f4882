#!/usr/bin/env bash
# Soak run: does memory stay flat over long runs?  Not part of ctest.
#  (a) MINUTES of speech (flite sentences with pauses, looped) transcribed
#      through the offline engine by wpk_transcriber --pace fast (as fast as
#      the engine goes); prints the resident memory (VmRSS) of the engine
#      and of the client after warm-up (the first finished utterance) and at
#      the end (the client: its last sample before it exits; the engine:
#      after the client has gone).
#  (b) wpkws -q sends MESSAGES text messages to the Beast peer's /echo and
#      receives them back; prints its VmRSS after warm-up (1 s) and at the
#      end (during its idle wait after the last echo).
#  (c) peak memory (VmHWM) of wpkws receiving one 16 MiB binary message
#      from the Beast peer's /send, beside its peak for a 1-byte message
#      (the baseline); the difference should stay within about twice the
#      message.
# Sampling reads /proc/PID/status every SAMPLE seconds (default 0.5).
#
# Usage: bench/soak.sh [--minutes M] [--messages N] [--skip a|b|c]... [BUILD]
#        (defaults: 60 minutes, 1000000 messages, BUILD = build)
# Needs flite, sox (scripts/install-deps.sh --test) and the Boost headers.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
minutes=60
messages=1000000
sample=${SAMPLE:-0.5}
build=$root/build
declare -A skip=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --skip) skip[$2]=1; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    -*) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done

for tool in flite sox; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done
[[ -f $build/build.ninja ]] || { echo "soak.sh: no build in $build (scripts/build.sh)" >&2; exit 1; }
ninja -C "$build" wpk_offline_engine wpk_transcriber wpkws beast_server >/dev/null
engine=$build/tools/engine/wpk_offline_engine
transcriber=$build/tools/transcriber/wpk_transcriber
wpkws=$build/tools/wpkws
peer=$build/bench/beast_server
for exe in "$engine" "$transcriber" "$wpkws" "$peer"; do
  [[ -x $exe ]] || { echo "soak.sh: $exe was not built" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# kB of a /proc/PID/status field (VmRSS, VmHWM); empty once the process is gone.
field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# CPU seconds (user + system) a process has used so far.
cpu() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) / t }' "/proc/$1/stat" 2>/dev/null || true; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# Samples VmRSS of PID while it runs.  Sets start_rss (the first sample at
# which READY succeeds) and end_rss (the last sample).
follow() {
  local pid=$1 ready=$2 value
  start_rss="" end_rss=""
  while value=$(field "$pid" VmRSS) && [[ -n $value ]]; do
    end_rss=$value
    end_cpu=$(cpu "$pid")
    if [[ -z $start_rss ]] && eval "$ready"; then start_rss=$value; fi
    sleep "$sample"  # sampling interval of the measurement
  done
}

report() {  # NAME START END
  printf '  %-28s start %12s   end %12s   growth %s\n' "$1" "$(mib "$2")" "$(mib "$3")" \
    "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%+.1f MiB (%+.1f%%)", (b - a) / 1024, 100 * (b - a) / a }')"
}

# ---- (a) transcription ----
if [[ -z ${skip[a]:-} ]]; then
  echo "(a) $minutes minutes of speech through the offline engine, --pace fast"
  # Four sentences, each followed by 1.5 s of silence (the client cuts
  # utterances at quiet), then looped to the length asked for.
  parts=()
  i=0
  for sentence in "the quick brown fox jumps over the lazy dog" \
                  "hello world this is a test of live transcription" \
                  "please call stella and ask her to bring these things with her from the store" \
                  "we will meet again at the station at seven in the evening"; do
    flite -voice rms -t "$sentence" -o "$tmp/s$i.wav"
    sox "$tmp/s$i.wav" -r 24000 -c 1 -b 16 -e signed-integer "$tmp/p$i.wav" pad 0.5 1.5
    parts+=("$tmp/p$i.wav")
    i=$((i + 1))
  done
  sox "${parts[@]}" "$tmp/round.wav"
  round=$(sox --i -D "$tmp/round.wav")
  repeats=$(awk -v m="$minutes" -v r="$round" 'BEGIN { n = int(m * 60 / r + 0.999); print (n < 1 ? 0 : n - 1) }')
  sox "$tmp/round.wav" "$tmp/speech.wav" repeat "$repeats"
  audio=$(sox --i -D "$tmp/speech.wav")
  echo "  audio: $(awk -v s="$audio" 'BEGIN { printf "%.1f min", s / 60 }') (a ${round}s round of 4 sentences, repeated)"

  coproc ENGINE { exec "$engine"; }
  pids+=("$ENGINE_PID")
  engine_pid=$ENGINE_PID
  read -r word port <&"${ENGINE[0]}"
  [[ $word == PORT ]] || { echo "soak.sh: the engine did not start" >&2; exit 1; }
  : >"$tmp/settings.ini"
  began=$(date +%s.%N)
  "$transcriber" --settings "$tmp/settings.ini" --provider local --local-address "127.0.0.1:$port" \
    --input "$tmp/speech.wav" --pace fast --transcript >"$tmp/transcript.txt" 2>"$tmp/transcriber.err" &
  client_pid=$!
  pids+=("$client_pid")
  engine_start=""
  follow "$client_pid" '[[ -s $tmp/transcript.txt ]] && engine_start=$(field "$engine_pid" VmRSS)'
  wait "$client_pid" || { echo "soak.sh: wpk_transcriber failed:" >&2; cat "$tmp/transcriber.err" >&2; exit 1; }
  took=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  engine_end=$(field "$engine_pid" VmRSS)
  echo "  transcribed in ${took}s: $(wc -l <"$tmp/transcript.txt") utterances" \
       "(speed $(awk -v a="$audio" -v t="$took" 'BEGIN { printf "%.1f", a / t }')x realtime);" \
       "CPU used: engine $(cpu "$engine_pid")s, client ${end_cpu}s"
  report "wpk_transcriber (client)" "$start_rss" "$end_rss"
  report "wpk_offline_engine" "$engine_start" "$engine_end"
  kill "$engine_pid" 2>/dev/null || true
  wait "$engine_pid" 2>/dev/null || true
fi

# ---- the Beast peer for (b) and (c) ----
coproc PEER { exec "$peer"; }
pids+=("$PEER_PID")
read -r word port <&"${PEER[0]}"
[[ $word == PORT ]] || { echo "soak.sh: the Beast peer did not start" >&2; exit 1; }

# ---- (b) echo ----
if [[ -z ${skip[b]:-} ]]; then
  echo "(b) wpkws: $messages text messages echoed by the Beast peer"
  began=$(date +%s.%N)
  "$wpkws" -q -t "soak message of about forty bytes......" -n "$messages" -w 2000 \
    "ws://127.0.0.1:$port/echo" >"$tmp/echo.txt" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
  follow "$client_pid" 'awk -v a="$began" -v b="$(date +%s.%N)" "BEGIN { exit !(b - a >= 1) }"'
  wait "$client_pid" || { echo "soak.sh: wpkws failed:" >&2; cat "$tmp/echo.txt" >&2; exit 1; }
  echo "  $(cat "$tmp/echo.txt")"
  report "wpkws" "$start_rss" "$end_rss"
fi

# ---- (c) one 16 MiB message ----
if [[ -z ${skip[c]:-} ]]; then
  echo "(c) wpkws: peak memory receiving one 16 MiB binary message"
  peak() {  # SIZE -> VmHWM in kB (GNU time's maximum resident set size)
    /usr/bin/time -f "%M" -o "$tmp/peak" "$wpkws" -q -x 1 "ws://127.0.0.1:$port/send?n=1&size=$1" \
      >"$tmp/recv.txt" 2>&1 || { echo "soak.sh: wpkws failed:" >&2; cat "$tmp/recv.txt" >&2; exit 1; }
    cat "$tmp/peak"
  }
  base=$(peak 1)
  big=$(peak $((16 * 1024 * 1024)))
  echo "  $(cat "$tmp/recv.txt")"
  printf '  peak %s for 16 MiB, %s for 1 byte: %s above the baseline (%.2f x the message)\n' \
    "$(mib "$big")" "$(mib "$base")" "$(mib $((big - base)))" \
    "$(awk -v d=$((big - base)) 'BEGIN { print d / 16384 }')"
fi
