#!/usr/bin/python3
"""Latency of streamed transcription through wpk_offline_engine.

Starts the engine on a free loopback port and, for each run, streams a WAV
file (24 kHz, mono, 16-bit) as the program's client does: the audio is cut
into 100 ms blocks at realtime pace (a block is sent when it would have been
captured), blocks are sent from the first loud one on, and the buffer is
committed after 1000 ms of quiet blocks.  Loud means a block RMS above 1 %
of full scale.

Per run it prints:
  first delta   time from the speech onset (the start of the first loud
                block) to the first transcription delta;
  completed     time from the end of the voiced audio (the end of the last
                loud block) to the completed event;
and at the end the median of each.  Not a test: it asserts nothing.

Usage: transcription_latency.py --engine PATH --wav FILE [--runs N]
Run with /usr/bin/python3 (Debian python3-websockets).
"""
import argparse
import asyncio
import base64
import json
import math
import re
import select
import signal
import statistics
import subprocess
import sys
import time
import wave

import websockets

BLOCK_MS = 100
LEVEL_MIN = 1          # percent of full scale
STOP_AFTER_MS = 1000
UPDATE = json.dumps({"type": "session.update", "session": {
    "type": "transcription",
    "audio": {"input": {"format": {"type": "audio/pcm", "rate": 24000},
                        "transcription": {"model": "whisper-1", "language": "en", "prompt": ""},
                        "turn_detection": None}}}})
DELTA = "conversation.item.input_audio_transcription.delta"
COMPLETED = "conversation.item.input_audio_transcription.completed"


def level(block):
    n = len(block) // 2
    if n == 0:
        return 0
    total = 0.0
    for i in range(n):
        v = int.from_bytes(block[2 * i:2 * i + 2], "little", signed=True)
        total += v * v
    return min(100, round(100 * math.sqrt(total / n) / 32767))


def read_blocks(path):
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (24000, 1, 2):
            sys.exit(f"{path}: expected 24 kHz mono 16-bit PCM")
        pcm = w.readframes(w.getnframes())
    size = 24000 * 2 * BLOCK_MS // 1000
    blocks = [pcm[i:i + size] for i in range(0, len(pcm), size)]
    if len(blocks[-1]) < size:
        blocks[-1] += bytes(size - len(blocks[-1]))
    return blocks


async def one_run(port, blocks, timeout):
    loop = asyncio.get_running_loop()
    result = {"deltas": [], "first_delta": None, "completed": None, "transcript": None,
              "item": None, "last_append": None}
    async with websockets.connect(f"ws://127.0.0.1:{port}/v1/realtime?intent=transcription",
                                  open_timeout=15, max_size=2 ** 24) as ws:
        first = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        assert first["type"] == "session.created", first
        await ws.send(UPDATE)
        answer = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        assert answer["type"] == "session.updated", answer

        done = loop.create_future()

        async def receive():
            async for text in ws:
                now = time.monotonic()
                m = json.loads(text)
                if m["type"] == DELTA:
                    if result["first_delta"] is None:
                        result["first_delta"] = now
                    result["deltas"].append(m["delta"])
                elif m["type"] == COMPLETED:
                    result["completed"] = now
                    result["transcript"] = m["transcript"]
                    result["item"] = m["item_id"]
                    done.set_result(True)
                    return
                elif m["type"] == "error":
                    done.set_exception(RuntimeError(f"engine error: {m['error']}"))
                    return

        reader = asyncio.ensure_future(receive())
        start = time.monotonic()
        onset = voiced_end = None
        quiet = 0
        for i, block in enumerate(blocks):
            # Block i covers [i, i+1) x 100 ms and is at hand at its end.
            due = start + (i + 1) * BLOCK_MS / 1000
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            loud = level(block) > LEVEL_MIN
            if loud:
                if onset is None:
                    onset = start + i * BLOCK_MS / 1000
                voiced_end = due
                quiet = 0
            elif onset is not None:
                quiet += 1
            if onset is None:
                continue
            await ws.send(json.dumps({"type": "input_audio_buffer.append",
                                      "audio": base64.b64encode(block).decode()}))
            result["last_append"] = time.monotonic()
            if quiet * BLOCK_MS >= STOP_AFTER_MS:
                await ws.send('{"type":"input_audio_buffer.commit"}')
                result["commit"] = time.monotonic()
                break
        else:
            sys.exit("the audio ended before 1000 ms of trailing quiet; pad it with more silence")
        await asyncio.wait_for(done, timeout)
        reader.cancel()
    result["onset"], result["voiced_end"] = onset, voiced_end
    return result


def start_engine(path):
    proc = subprocess.Popen([path, "--host", "127.0.0.1", "--port", "0"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    line = proc.stdout.readline() if ready else ""
    m = re.fullmatch(r"PORT (\d+)\n", line)
    if not m:
        proc.kill()
        proc.wait()
        sys.exit(f"the engine did not announce its port: {line!r}")
    return proc, int(m.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--engine", required=True)
    parser.add_argument("--wav", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()

    blocks = read_blocks(args.wav)
    proc, port = start_engine(args.engine)
    firsts, completes, after_commit = [], [], []
    try:
        for run in range(1, args.runs + 1):
            r = asyncio.run(one_run(port, blocks, args.timeout))
            complete = (r["completed"] - r["voiced_end"]) * 1000
            completes.append(complete)
            after_commit.append((r["completed"] - r["commit"]) * 1000)
            if r["first_delta"] is None:
                first_text = "no delta"
            else:
                first = (r["first_delta"] - r["onset"]) * 1000
                firsts.append(first)
                before = "before" if r["first_delta"] < r["last_append"] else "after"
                first_text = f"{first:6.0f} ms ({before} the last append)"
            print(f"run {run}: first delta {first_text}; completed {complete:6.0f} ms; "
                  f"(commit +{after_commit[-1]:.0f} ms); {len(r['deltas'])} deltas {''.join(r['deltas'])!r}; transcript {r['transcript']!r}",
                  flush=True)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    print()
    if firsts:
        print(f"median first delta after speech onset:      {statistics.median(firsts):6.0f} ms "
              f"({len(firsts)} of {args.runs} runs had deltas; goal < 1500 ms)")
    else:
        print("no run had a delta")
    print(f"median completed after the end of speech:   {statistics.median(completes):6.0f} ms "
          f"(goal < {STOP_AFTER_MS} + 400 ms; the commit itself comes {STOP_AFTER_MS} ms after it)")
    print(f"median completed after the commit:          {statistics.median(after_commit):6.0f} ms")


if __name__ == "__main__":
    main()
