#!/bin/bash
# End to end: speech made by flite is played from a WAV file through
# wpk_transcriber into the offline engine, which the transcriber starts itself.
# The file plays at the speed of a microphone, so that the streamed text can
# be seen to arrive while the speech is still going on.
#   transcriber_e2e.sh <wpk_transcriber> <wpk_offline_engine> <work folder>
set -u
transcriber=$(realpath "$1") engine=$(realpath "$2") work=$3
mkdir -p "$work" && cd "$work" || exit 1
rm -f raw.wav speech.wav out.txt err.txt

fail() {
  echo "FAIL: $*"
  echo "---- stdout of wpk_transcriber ----"; cat out.txt 2>/dev/null
  echo "---- stderr of wpk_transcriber ----"; cat err.txt 2>/dev/null
  exit 1
}

flite -voice rms -t "hello world this is a test of live transcription" -o raw.wav ||
  fail "flite could not make the speech"
# 24 kHz mono 16-bit, 1.5 s of silence before and 2 s after.
sox raw.wav -r 24000 -c 1 -b 16 -e signed-integer speech.wav pad 1.5 2 ||
  fail "sox could not convert the speech"

# A settings file of our own (absent: every value takes its default), so that
# the user's settings play no part.
# Each output line is stamped with the time it arrived (stamps.txt).
speech_s=$(soxi -D raw.wav) || fail "soxi could not measure the speech"
set -o pipefail
timeout 120 "$transcriber" --settings "$work/absent.ini" --provider local --engine "$engine" \
  --input speech.wav --pace realtime 2>err.txt |
  while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >stamps.txt
rc=$?
set +o pipefail
cut -d' ' -f2- stamps.txt >out.txt
[ $rc -eq 0 ] || fail "exit status $rc (expected 0)"

# The recording starts at "#connected"; the speech ends 1.5 s + its length
# later.  The first delta must come before that.
connected_at=$(awk '$2 == "#connected" { print $1; exit }' stamps.txt)
delta_at=$(awk '$2 == "#transcription_delta:" { print $1; exit }' stamps.txt)
[ -n "$connected_at" ] && [ -n "$delta_at" ] || fail "no connect or delta time"
awk -v c="$connected_at" -v d="$delta_at" -v s="$speech_s" 'BEGIN { exit !(d < c + 1.5 + s) }' ||
  fail "the first delta came $(awk -v c="$connected_at" -v d="$delta_at" 'BEGIN { print d - c }') s after the start, after the speech had ended ($speech_s s of speech from 1.5 s)"

grep -qx '#connected' out.txt || fail 'no "#connected" line'
grep -q '^#transcription_delta: ' out.txt || fail 'no "#transcription_delta: " line'
completed=$(grep '^#transcription_completed: ' out.txt) || fail 'no "#transcription_completed: " line'
echo "$completed" | grep -qi 'hello' || fail 'the transcript lacks "hello"'
echo "$completed" | grep -qi 'world' || fail 'the transcript lacks "world"'
[ "$(tail -n 1 out.txt)" = '#disconnected' ] || fail 'the last line is not "#disconnected"'
grep -q '^#\(exception\|openai_error\|audio_error\|error\): ' out.txt && fail 'an error line was written'
echo "PASS (log lines)"
cat out.txt

# --transcript: the clean text alone, one line per finished utterance.  A key
# from the environment is neither printed nor sent to the local engine.
key=test-key-not-a-real-key-$$
WPK_API_KEY=$key timeout 120 "$transcriber" --settings "$work/absent.ini" --provider local \
  --engine "$engine" --input speech.wav --pace fast --transcript >out.txt 2>err.txt ||
  fail "exit status $? with --transcript (expected 0)"
[ "$(wc -l <out.txt)" -eq 1 ] || fail "--transcript printed $(wc -l <out.txt) lines (expected 1)"
grep -q '^#' out.txt && fail "--transcript printed a log line"
grep -qi 'hello' out.txt || fail 'the --transcript line lacks "hello"'
grep -q "$key" out.txt err.txt && fail "the API key was printed"
echo "PASS (--transcript)"
cat out.txt
exit 0
