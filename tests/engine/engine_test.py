#!/usr/bin/env python3
"""End-to-end tests of wpk_offline_engine.

The engine runs as a child process on a free loopback port; a client on
Python's websockets (Debian python3-websockets, run with /usr/bin/python3)
talks to it over ws and wss.  Certificates and speech are made at test time
(openssl; flite and sox).

Usage: engine_test.py --engine PATH [unittest arguments, e.g. a class name]
"""
import argparse
import asyncio
import base64
import http.client
import io
import json
import os
import re
import select
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import websockets
import websockets.exceptions

ENGINE = None
RECV_TIMEOUT = 30
SPEECH_TEXT = "hello world this is a test of live transcription"
BETA_HEADERS = {"OpenAI-Beta": "realtime=v1"}
GA_UPDATE = ('{"type":"session.update","session":{"type":"transcription","audio":{"input":'
             '{"format":{"type":"audio/pcm","rate":24000},"transcription":{"model":"whisper-1",'
             '"language":"en","prompt":""},"turn_detection":null}}}}')
BETA_UPDATE = ('{"type":"transcription_session.update","session":{"input_audio_transcription":'
               '{"model":"whisper-1","language":"en","prompt":""}}}')
TRANSCRIPTION = {"model": "whisper-1", "language": "en", "prompt": ""}


class Engine:
    """The engine as a child process; stopped (SIGTERM, then SIGKILL) on exit."""

    def __init__(self, *args):
        self.args = list(args)
        self.proc = None
        self.port = None
        self.log = tempfile.TemporaryFile(mode="w+")

    def __enter__(self):
        self.proc = subprocess.Popen([ENGINE, "--port", "0", "--log", *self.args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        m = re.fullmatch(r"PORT (\d+)\n", line)
        if not m:
            log = self.log_text()
            self.__exit__(None, None, None)
            raise AssertionError(f"engine did not announce its port: {line!r}\n{log}")
        self.port = int(m.group(1))
        return self

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self, timeout=10):
        """SIGTERM; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("engine did not stop within %d s after SIGTERM" % timeout)
        return self.proc.returncode

    def __exit__(self, exc_type, exc, tb):
        code = None
        if self.proc:
            try:
                code = self.stop()
            finally:
                self.proc.stdout.close()
        log = self.log_text()
        self.log.close()
        if exc_type is not None or (self.port is not None and code != 0):
            sys.stderr.write("---- engine log ----\n" + log[-6000:] + "--------------------\n")
        if exc_type is None and self.port is not None and code != 0:
            raise AssertionError(f"engine exited with {code} after SIGTERM")
        return False


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 90))


async def recv_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), RECV_TIMEOUT))


async def recv_until(ws, type_):
    """Messages up to and including the first of `type_`."""
    got = []
    while True:
        m = await recv_json(ws)
        got.append(m)
        if m["type"] == type_:
            return got


def connect(port, path, headers=None, ssl_ctx=None):
    scheme = "wss" if ssl_ctx else "ws"
    return websockets.connect(f"{scheme}://127.0.0.1:{port}{path}", extra_headers=headers or {},
                              ssl=ssl_ctx, open_timeout=15, max_size=2 ** 24)


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                    "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def make_speech(folder):
    """Speech as 24 kHz mono 16-bit PCM frames (flite, resampled with sox)."""
    raw, wav24 = os.path.join(folder, "speech.wav"), os.path.join(folder, "speech24.wav")
    subprocess.run(["flite", "-voice", "rms", "-t", SPEECH_TEXT, "-o", raw], check=True, capture_output=True)
    subprocess.run(["sox", raw, "-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer", wav24],
                   check=True, capture_output=True)
    with wave.open(wav24, "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (24000, 1, 2)
        return w.readframes(w.getnframes())


def wav_file(pcm, rate=24000, channels=1, width=2):
    """A WAV file with the 44-byte header, as the recorder makes them."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(pcm)
    return buf.getvalue()


def append(audio, event_id=None):
    m = {"type": "input_audio_buffer.append", "audio": base64.b64encode(audio).decode()}
    if event_id:
        m["event_id"] = event_id
    return json.dumps(m)


def words(text):
    return re.findall(r"[a-z']+", text.lower())


class SessionTests(unittest.TestCase):
    """Announcements and update answers of both shapes at every endpoint, over ws."""

    ENDPOINTS = [
        # (name, path, headers, created, update, updated)
        ("OpenAI beta", "/v1/realtime?intent=transcription", BETA_HEADERS,
         "transcription_session.created", BETA_UPDATE, "transcription_session.updated"),
        ("OpenAI GA", "/v1/realtime?intent=transcription", {},
         "session.created", GA_UPDATE, "session.updated"),
        ("Azure beta", "/openai/realtime?api-version=2024-05-15&deployment=whisper", BETA_HEADERS,
         "transcription_session.created", BETA_UPDATE, "transcription_session.updated"),
        ("Azure GA", "/openai/v1/realtime?intent=transcription", {},
         "session.created", GA_UPDATE, "session.updated"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.engine = Engine().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.engine.__exit__(None, None, None)

    def test_announcement_and_update_at_each_endpoint(self):
        async def scenario(name, path, headers, created, update, updated):
            async with connect(self.engine.port, path, headers) as ws:
                first = await recv_json(ws)
                self.assertEqual(first["type"], created, name)
                self.assertTrue(first["event_id"].startswith("event_"), name)
                self.assertTrue(first["session"]["id"].startswith("sess_"), name)
                await ws.send(update)
                answer = await recv_json(ws)
                self.assertEqual(answer["type"], updated, name)
                self.assertNotEqual(answer["event_id"], first["event_id"], name)
                session = answer["session"]
                self.assertEqual(session["id"], first["session"]["id"], name)
                if created.startswith("transcription_session"):
                    self.assertEqual(session["input_audio_transcription"], TRANSCRIPTION, name)
                else:
                    self.assertEqual(session["type"], "transcription", name)
                    self.assertEqual(session["audio"]["input"]["transcription"], TRANSCRIPTION, name)
                    self.assertEqual(session["audio"]["input"]["format"], {"type": "audio/pcm", "rate": 24000})
                    self.assertIsNone(session["audio"]["input"]["turn_detection"], name)

        for endpoint in self.ENDPOINTS:
            with self.subTest(endpoint[0]):
                run(scenario(*endpoint))

    def test_conversation_endpoint_announces_a_session_with_its_model(self):
        async def scenario():
            async with connect(self.engine.port, "/v1/realtime?model=gpt-4o-realtime-preview", BETA_HEADERS) as ws:
                first = await recv_json(ws)
                self.assertEqual(first["type"], "session.created")
                self.assertEqual(first["session"]["model"], "gpt-4o-realtime-preview")
        run(scenario())

    def test_http_refusals(self):
        cases = [
            ("/v2/realtime?intent=transcription", True, 404, "not_found"),
            ("/openai/realtime?deployment=whisper", True, 400, "missing_required_parameter"),
            ("/v1/realtime?intent=transcription", False, 426, "upgrade_required"),
        ]
        for path, upgrade, status, code in cases:
            with self.subTest(path):
                conn = http.client.HTTPConnection("127.0.0.1", self.engine.port, timeout=10)
                headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="} if upgrade else {}
                conn.request("GET", path, headers=headers)
                res = conn.getresponse()
                self.assertEqual(res.status, status)
                self.assertEqual(json.loads(res.read())["error"]["code"], code)
                conn.close()


class AuthTests(unittest.TestCase):
    """A required key: missing or wrong gets HTTP 401 before the upgrade."""

    KEY = "test-key-123"

    def test_key_forms(self):
        ga = "/v1/realtime?intent=transcription"
        azure = "/openai/v1/realtime?intent=transcription"
        cases = [
            ("no key", ga, {}, 401),
            ("wrong bearer", ga, {"Authorization": "Bearer test-key-999"}, 401),
            ("wrong api-key", azure, {"api-key": "test-key-999"}, 401),
            ("key without scheme", ga, {"Authorization": self.KEY}, 401),
            ("bearer", ga, {"Authorization": "Bearer " + self.KEY}, None),
            ("api-key", azure, {"api-key": self.KEY}, None),
            ("bearer, beta", ga, {"Authorization": "Bearer " + self.KEY, **BETA_HEADERS}, None),
        ]

        async def scenario(path, headers, status):
            if status is None:
                async with connect(engine.port, path, headers) as ws:
                    self.assertIn((await recv_json(ws))["type"], ("session.created", "transcription_session.created"))
                return
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                async with connect(engine.port, path, headers):
                    pass
            self.assertEqual(caught.exception.status_code, status)

        with Engine("--api-key", self.KEY) as engine:
            for name, path, headers, status in cases:
                with self.subTest(name):
                    run(scenario(path, headers, status))
            # The refusal's body has the service's error form and does not echo keys.
            conn = http.client.HTTPConnection("127.0.0.1", engine.port, timeout=10)
            conn.request("GET", ga, headers={"Connection": "Upgrade", "Upgrade": "websocket",
                                             "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
                                             "Authorization": "Bearer test-key-999"})
            res = conn.getresponse()
            body = res.read().decode()
            conn.close()
            self.assertEqual(res.status, 401)
            self.assertEqual(json.loads(body)["error"]["code"], "invalid_api_key")
            self.assertNotIn("test-key", body)
            self.assertNotIn("test-key", engine.log_text())


class ErrorTests(unittest.TestCase):
    """Malformed input gets "error" events of the service's form; the session goes on."""

    def test_malformed_input(self):
        tone = bytes(9600)  # 200 ms of 24 kHz 16-bit silence
        beta, ga = ("/v1/realtime?intent=transcription", BETA_HEADERS), ("/v1/realtime?intent=transcription", {})
        cases = [
            ("not JSON", ga, "hello", "invalid_json", None, None),
            ("unknown type", ga, '{"type":"response.create","event_id":"evt_1"}', "invalid_value", "type", "evt_1"),
            ("beta update on GA", ga, BETA_UPDATE, "invalid_value", "type", None),
            ("bad Base64", ga, '{"type":"input_audio_buffer.append","audio":"not base64!","event_id":"evt_2"}',
             "invalid_base64", "audio", "evt_2"),
            ("GA append of a WAV file", ga, append(wav_file(tone)), "invalid_audio_format", "audio", None),
            ("beta append of raw PCM", beta, append(tone), "invalid_audio_format", "audio", None),
            ("beta WAV at 16 kHz", beta, append(wav_file(tone, rate=16000)), "invalid_audio_format", "audio", None),
            ("beta WAV in stereo", beta, append(wav_file(tone, channels=2)), "invalid_audio_format", "audio", None),
            ("GA commit of nothing", ga, '{"type":"input_audio_buffer.commit"}',
             "input_audio_buffer_commit_empty", None, None),
            ("beta WAV of 50 ms", beta, append(wav_file(bytes(2400))), "input_audio_buffer_commit_empty", None, None),
            ("GA update without session type", ga, '{"type":"session.update","session":{}}',
             "missing_required_parameter", "session.type", None),
        ]

        async def scenario(endpoint, text, code, param, client_id):
            path, headers = endpoint
            async with connect(engine.port, path, headers) as ws:
                await recv_json(ws)
                await ws.send(text)
                err = await recv_json(ws)
                self.assertEqual(err["type"], "error", err)
                self.assertTrue(err["event_id"].startswith("event_"))
                self.assertEqual(set(err["error"]), {"type", "code", "message", "param", "event_id"})
                self.assertEqual(err["error"]["type"], "invalid_request_error")
                self.assertEqual(err["error"]["code"], code, err)
                self.assertEqual(err["error"]["param"], param, err)
                self.assertEqual(err["error"]["event_id"], client_id, err)
                self.assertTrue(err["error"]["message"])
                # The session is still open and answers.
                await ws.send(BETA_UPDATE if headers else GA_UPDATE)
                self.assertTrue((await recv_json(ws))["type"].endswith("updated"))

        async def commit_of_50ms():
            async with connect(engine.port, *ga) as ws:
                await recv_json(ws)
                await ws.send(append(bytes(2400)))
                await ws.send('{"type":"input_audio_buffer.commit"}')
                err = await recv_json(ws)
                self.assertEqual(err["error"]["code"], "input_audio_buffer_commit_empty")
                self.assertIn("50.00ms", err["error"]["message"])

        async def binary_message():
            async with connect(engine.port, *ga) as ws:
                await recv_json(ws)
                await ws.send(b"\x00\x01")
                self.assertEqual((await recv_json(ws))["error"]["code"], "invalid_json")

        with Engine() as engine:
            for name, endpoint, text, code, param, client_id in cases:
                with self.subTest(name):
                    run(scenario(endpoint, text, code, param, client_id))
            run(commit_of_50ms())
            run(binary_message())


def check_utterance(test, events, label, item=None):
    """Checks the events of one utterance (the only one in `events`, or the one
    of `item`): deltas (streamed ones may come before the commit is
    announced), "input_audio_buffer.committed", and last the completed event;
    returns the transcript."""
    if item is None:
        committed = [e for e in events if e["type"] == "input_audio_buffer.committed"]
        test.assertEqual(len(committed), 1, label)
        item = committed[0]["item_id"]
    test.assertTrue(item.startswith("item_"), label)
    own = [e for e in events if e.get("item_id") == item]
    kinds = [e["type"] for e in own]
    test.assertEqual(kinds.count("input_audio_buffer.committed"), 1, f"{label}: {kinds}")
    deltas = [e for e in own if e["type"] == "conversation.item.input_audio_transcription.delta"]
    completed = [e for e in own if e["type"] == "conversation.item.input_audio_transcription.completed"]
    test.assertEqual(len(completed), 1, label)
    test.assertEqual(own[-1], completed[0], f"{label}: events after the completed one")
    test.assertLess(kinds.index("input_audio_buffer.committed"), len(own) - 1, f"{label}: completed before committed")
    test.assertEqual(len(deltas) + 2, len(own), f"{label}: unexpected events {kinds}")
    test.assertGreaterEqual(len(deltas), 1, f"{label}: no delta events")
    for e in deltas + completed:
        test.assertEqual(e["content_index"], 0, label)
        test.assertTrue(e["event_id"].startswith("event_"), label)
    test.assertTrue(all(d["delta"] for d in deltas), label)
    ids = [e["event_id"] for e in events]
    test.assertEqual(len(ids), len(set(ids)), f"{label}: event ids repeat")
    transcript = completed[0]["transcript"]
    print(f"{label}: deltas {[d['delta'] for d in deltas]}")
    print(f"{label}: transcript {transcript!r}")
    test.assertIn("hello", words(transcript), label)
    test.assertIn("world", words(transcript), label)
    check_prefix_compatible(test, [d["delta"] for d in deltas], transcript, label)
    return transcript


def check_prefix_compatible(test, deltas, transcript, label):
    """The deltas only ever add words to the text sent before (each later
    delta starts with a blank), and that text starts the way the transcript
    does: the recogniser may revise the tail of a partial hypothesis, and the
    completed transcript replaces it."""
    text = "".join(deltas)
    test.assertEqual(text, text.strip(), f"{label}: {deltas!r}")
    for d in deltas[1:]:
        test.assertTrue(d.startswith(" ") and d.strip() and "  " not in d, f"{label}: delta {d!r} of {deltas!r}")
    sent, final = text.split(), transcript.split()
    common = 0
    while common < min(len(sent), len(final)) and sent[common] == final[common]:
        common += 1
    # This speech is "hello world ...": both words are recognised early and
    # never revised.
    test.assertGreaterEqual(common, min(2, len(sent)), f"{label}: deltas {text!r} against {transcript!r}")


async def send_ga_utterance(ws, pcm):
    for i in range(0, len(pcm), 4800):  # 100 ms per append
        await ws.send(append(pcm[i:i + 4800]))
    await ws.send('{"type":"input_audio_buffer.commit"}')


class RecognitionTests(unittest.TestCase):
    """flite speech through both shapes gives deltas and a completed transcript."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pcm = make_speech(cls.tmp.name)
        cls.engine = Engine().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.engine.__exit__(None, None, None)
        cls.tmp.cleanup()

    def test_beta_append_of_a_whole_wav_file(self):
        async def scenario():
            async with connect(self.engine.port, "/v1/realtime?intent=transcription", BETA_HEADERS) as ws:
                await recv_json(ws)
                await ws.send(BETA_UPDATE)
                await recv_json(ws)
                await ws.send(append(wav_file(self.pcm)))
                check_utterance(self, await recv_until(ws, "conversation.item.input_audio_transcription.completed"),
                                "beta")
        run(scenario())

    def test_ga_appends_and_commits_two_utterances_in_order(self):
        async def scenario():
            async with connect(self.engine.port, "/openai/v1/realtime?intent=transcription") as ws:
                await recv_json(ws)
                await ws.send(GA_UPDATE)
                await recv_json(ws)
                await send_ga_utterance(ws, self.pcm)
                await send_ga_utterance(ws, self.pcm)
                done = "conversation.item.input_audio_transcription.completed"
                events = await recv_until(ws, done)
                events += await recv_until(ws, done)
                commits = [e for e in events if e["type"] == "input_audio_buffer.committed"]
                self.assertEqual(len(commits), 2)
                self.assertIsNone(commits[0]["previous_item_id"])
                self.assertEqual(commits[1]["previous_item_id"], commits[0]["item_id"])
                check_utterance(self, events, "GA 1", commits[0]["item_id"])
                check_utterance(self, events, "GA 2", commits[1]["item_id"])
                # One after the other: the first is complete before the second's first delta.
                kinds = [(e["type"].rsplit(".", 1)[-1], e.get("item_id")) for e in events]
                first_done = kinds.index(("completed", commits[0]["item_id"]))
                second_delta = kinds.index(("delta", commits[1]["item_id"]))
                self.assertLess(first_done, second_delta)
                last = events[-1]
                self.assertEqual(last["item_id"], commits[1]["item_id"])
                self.assertEqual(last["usage"]["type"], "duration")
                self.assertAlmostEqual(last["usage"]["seconds"], len(self.pcm) / 48000, places=2)
        run(scenario())

    def test_ga_stream_at_realtime_pace_gives_deltas_while_the_audio_arrives(self):
        """As the program's client streams: one 100 ms append as each block is
        captured, then the commit after 1 s of quiet."""
        blocks = [self.pcm[i:i + 4800] for i in range(0, len(self.pcm), 4800)] + [bytes(4800)] * 10

        async def scenario():
            async with connect(self.engine.port, "/v1/realtime?intent=transcription") as ws:
                await recv_json(ws)
                await ws.send(GA_UPDATE)
                await recv_json(ws)
                events, appends_sent_before = [], []
                sent = [0]

                async def receive():
                    while True:
                        m = await recv_json(ws)
                        events.append(m)
                        appends_sent_before.append(sent[0])
                        if m["type"] == "conversation.item.input_audio_transcription.completed":
                            return

                reader = asyncio.ensure_future(receive())
                loop = asyncio.get_running_loop()
                start = loop.time()
                for i, block in enumerate(blocks):
                    # Pacing like a capture device, not synchronisation: block i is at hand at its end.
                    await asyncio.sleep(max(0.0, start + (i + 1) * 0.1 - loop.time()))
                    self.assertFalse(reader.done(), "the receiver stopped early")
                    await ws.send(append(block))
                    sent[0] += 1
                await ws.send('{"type":"input_audio_buffer.commit"}')
                await reader

                delta_at = [n for e, n in zip(events, appends_sent_before)
                            if e["type"] == "conversation.item.input_audio_transcription.delta"]
                print(f"deltas arrived after appends {delta_at} of {len(blocks)}")
                self.assertTrue(delta_at, "no delta at all")
                self.assertLess(delta_at[0], len(blocks), "no delta before the last append was sent")
                committed = [e for e in events if e["type"] == "input_audio_buffer.committed"]
                self.assertEqual(len(committed), 1)
                item = committed[0]["item_id"]
                self.assertEqual({e["item_id"] for e in events if "item_id" in e}, {item},
                                 "the deltas and the completed event name the committed item")
                check_utterance(self, events, "GA streamed", item)
                self.assertAlmostEqual(events[-1]["usage"]["seconds"], sum(map(len, blocks)) / 48000, places=2)
        run(scenario())

    def test_ga_cleared_stream_gives_no_transcript(self):
        async def scenario():
            async with connect(self.engine.port, "/v1/realtime?intent=transcription") as ws:
                await recv_json(ws)
                half = len(self.pcm) // 2 // 4800 * 4800
                for i in range(0, half, 4800):
                    await ws.send(append(self.pcm[i:i + 4800]))
                await ws.send('{"type":"input_audio_buffer.clear"}')
                events = await recv_until(ws, "input_audio_buffer.cleared")
                await send_ga_utterance(ws, self.pcm)
                events += await recv_until(ws, "conversation.item.input_audio_transcription.completed")
                committed = [e for e in events if e["type"] == "input_audio_buffer.committed"]
                self.assertEqual(len(committed), 1)
                self.assertIsNone(committed[0]["previous_item_id"], "the cleared audio became an item")
                ended = [e for e in events if e["type"].endswith((".completed", ".failed"))]
                self.assertEqual([e["item_id"] for e in ended], [committed[0]["item_id"]])
                check_utterance(self, events, "GA after a clear", committed[0]["item_id"])
        run(scenario())

    def test_recognition_does_not_hold_up_other_sessions(self):
        async def scenario():
            path = "/v1/realtime?intent=transcription"
            async with connect(self.engine.port, path) as busy, connect(self.engine.port, path) as other:
                await recv_json(busy)
                await recv_json(other)
                await send_ga_utterance(busy, self.pcm * 3)
                await recv_until(busy, "input_audio_buffer.committed")
                started = time.monotonic()
                await other.send(GA_UPDATE)
                self.assertEqual((await recv_json(other))["type"], "session.updated")
                answered = time.monotonic() - started
                events = await recv_until(busy, "conversation.item.input_audio_transcription.completed")
                transcribed = time.monotonic() - started
                print(f"update answered after {answered * 1000:.0f} ms while transcribing "
                      f"(which took {transcribed * 1000:.0f} ms)")
                self.assertLess(answered, transcribed, "the update waited for the other session's transcription")
                self.assertIn("hello", words(events[-1]["transcript"]))
        run(scenario())


class TlsTests(unittest.TestCase):
    """wss with a certificate made at test time."""

    def test_wss_session_and_recognition(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_cert(tmp)
            pcm = make_speech(tmp)
            ctx = ssl.create_default_context(cafile=cert)

            async def scenario(port):
                async with connect(port, "/v1/realtime?intent=transcription", BETA_HEADERS, ctx) as ws:
                    self.assertEqual((await recv_json(ws))["type"], "transcription_session.created")
                    await ws.send(BETA_UPDATE)
                    self.assertEqual((await recv_json(ws))["type"], "transcription_session.updated")
                async with connect(port, "/v1/realtime?intent=transcription", {}, ctx) as ws:
                    self.assertEqual((await recv_json(ws))["type"], "session.created")
                    await ws.send(GA_UPDATE)
                    self.assertEqual((await recv_json(ws))["type"], "session.updated")
                    await send_ga_utterance(ws, pcm)
                    check_utterance(self, await recv_until(ws, "conversation.item.input_audio_transcription.completed"),
                                    "GA over wss")

            async def plain_is_refused(port):
                with self.assertRaises((websockets.exceptions.InvalidHandshake, OSError, asyncio.TimeoutError,
                                        EOFError)):
                    async with connect(port, "/v1/realtime?intent=transcription"):
                        pass

            with Engine("--tls-cert", cert, "--tls-key", key) as engine:
                run(scenario(engine.port))
                run(plain_is_refused(engine.port))


class LifecycleTests(unittest.TestCase):
    """Command line, loopback binding, and shutdown on SIGTERM."""

    def test_sigterm_closes_sessions_with_going_away_and_exits(self):
        async def scenario(engine):
            async with connect(engine.port, "/v1/realtime?intent=transcription") as ws:
                await recv_json(ws)
                engine.proc.send_signal(signal.SIGTERM)
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), RECV_TIMEOUT)
                self.assertEqual(ws.close_code, 1001)

        with Engine() as engine:
            run(scenario(engine))
            engine.proc.wait(10)
            self.assertEqual(engine.proc.returncode, 0)

    def test_listens_on_loopback_only(self):
        with Engine() as engine:
            with open("/proc/net/tcp") as f:
                listening = [l.split()[1] for l in f.readlines()[1:] if l.split()[3] == "0A"]
            self.assertIn("0100007F:%04X" % engine.port, listening)

    def test_command_line_faults(self):
        cases = [
            (["--bogus"], 2, "unknown option"),
            (["--port", "70000"], 2, "invalid port"),
            (["--tls-cert", "x.pem"], 2, "go together"),
            (["--model-dir", "/nonexistent/model"], 1, "speech model"),
        ]
        for args, code, text in cases:
            with self.subTest(args):
                r = subprocess.run([ENGINE, *args], capture_output=True, text=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_port_in_use(self):
        with Engine() as engine:
            r = subprocess.run([ENGINE, "--port", str(engine.port)], capture_output=True, text=True,
                               timeout=30, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--engine", required=True)
    known, rest = parser.parse_known_args()
    ENGINE = known.engine
    unittest.main(argv=[sys.argv[0], "-v", *rest])
