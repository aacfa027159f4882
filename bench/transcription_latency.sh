#!/usr/bin/env bash
# Latency of streamed transcription through the offline engine: flite speech
# of a short sentence with silence around it, streamed in 100 ms appends at
# realtime pace as the program's client does (session.update first, appends
# from the first loud block on, commit after 1000 ms of trailing quiet).
# Prints, per run and as medians, the time from the speech onset to the
# first delta and from the end of the speech to the completed event.
# Not part of ctest.
#
# Usage: bench/transcription_latency.sh [ENGINE]
#        (default ENGINE: build/tools/engine/wpk_offline_engine, built with
#        ninja when the build folder exists)
# Environment: RUNS (default 5), TEXT (the sentence), VOICE (flite voice, rms)
# Needs flite, sox and python3-websockets (scripts/install-deps.sh --test).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
engine=${1:-$root/build/tools/engine/wpk_offline_engine}
runs=${RUNS:-5}
text=${TEXT:-"hello world this is a test of live transcription"}
voice=${VOICE:-rms}

for tool in flite sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "transcription_latency.sh: $tool is missing (scripts/install-deps.sh --test)" >&2
    exit 1
  fi
done
if ! /usr/bin/python3 -c "import websockets" 2>/dev/null; then
  echo "transcription_latency.sh: /usr/bin/python3 has no websockets module (python3-websockets)" >&2
  exit 1
fi
if [[ -z ${1:-} && -f $root/build/build.ninja ]]; then
  ninja -C "$root/build" wpk_offline_engine >/dev/null
fi
if [[ ! -x $engine ]]; then
  echo "transcription_latency.sh: no engine at $engine" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flite -voice "$voice" -t "$text" -o "$tmp/speech.wav"
# 1 s of silence before the speech and 2 s after it (the commit needs 1 s).
sox "$tmp/speech.wav" -r 24000 -c 1 -b 16 -e signed-integer "$tmp/stream.wav" pad 1 2
echo "speech: \"$text\" ($(sox --i -D "$tmp/speech.wav") s, flite voice $voice); $runs runs"
/usr/bin/python3 "$root/bench/transcription_latency.py" --engine "$engine" --wav "$tmp/stream.wav" --runs "$runs"
