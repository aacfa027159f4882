#!/bin/bash
# End to end: speech made by flite is played from a WAV file through
# wpk_transcriber into the offline engine, which the transcriber starts itself.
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
timeout 120 "$transcriber" --settings "$work/absent.ini" --provider local --engine "$engine" \
  --input speech.wav --pace fast >out.txt 2>err.txt
rc=$?
[ $rc -eq 0 ] || fail "exit status $rc (expected 0)"

grep -qx '#connected' out.txt || fail 'no "#connected" line'
grep -q '^#transcription_delta: ' out.txt || fail 'no "#transcription_delta: " line'
completed=$(grep '^#transcription_completed: ' out.txt) || fail 'no "#transcription_completed: " line'
echo "$completed" | grep -qi 'hello' || fail 'the transcript lacks "hello"'
echo "$completed" | grep -qi 'world' || fail 'the transcript lacks "world"'
[ "$(tail -n 1 out.txt)" = '#disconnected' ] || fail 'the last line is not "#disconnected"'
grep -q '^#\(exception\|openai_error\|audio_error\): ' out.txt && fail 'an error line was written'
echo "PASS"
cat out.txt
exit 0
