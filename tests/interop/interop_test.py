#!/usr/bin/python3
"""Interop tests: the wpkws command-line client against a third-party peer.

One run covers one peer ("py": Debian's python3-websockets, "node": the node
"ws" package) over one scheme (ws or wss). The peer is started once for the
run (tests/peers/*_peer.*, listening on 127.0.0.1 with a system-chosen port);
each test runs wpkws against one of its paths and checks the printed lines
("#connected", "#message: ...", ...) and, where it matters, what the peer saw
("CLOSE <path> <code>" lines on its stdout).

Usage: interop_test.py --wpkws EXE --peer py|node --scheme ws|wss
                       [--certs DIR] [--node-modules DIR] [unittest options]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")
OPTS = None  # the parsed command line


class Peer:
    """A test peer process; its stdout lines are collected as they come."""

    def __init__(self, kind, scheme, certs, node_modules):
        if kind == "py":
            cmd = ["/usr/bin/python3", os.path.join(PEERS, "py_peer.py")]
        else:
            cmd = ["node", os.path.join(PEERS, "node_peer.js")]
        if scheme == "wss":
            cmd += ["--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key")]
        env = dict(os.environ)
        if node_modules:
            env["NODE_PATH"] = node_modules
        self.lines, self.errors = [], []
        self.cond = threading.Condition()
        # stdin stays open: the peer ends at its end (or on SIGTERM).
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        threading.Thread(target=self._collect, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._collect, args=(self.proc.stderr, self.errors), daemon=True).start()
        first = self.wait_for(lambda line: line.startswith("PORT "), 15)
        if not first:
            self.stop()
            raise RuntimeError(f"peer {' '.join(cmd)} did not report its port; stderr:\n" + "\n".join(self.errors))
        self.port = int(first.split()[1])

    def _collect(self, stream, into):
        for line in stream:
            with self.cond:
                into.append(line.rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, match, timeout, start=0):
        """The first stdout line from index start on that satisfies match, or None after timeout s."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if match(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(left)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Run:
    """One finished wpkws run."""

    def __init__(self, cmd, proc):
        self.cmd, self.rc = cmd, proc.returncode
        self.lines = proc.stdout.splitlines()
        self.stderr = proc.stderr

    def __str__(self):
        return (f"command: {' '.join(self.cmd)}\nexit status: {self.rc}\nstdout:\n  "
                + "\n  ".join(self.lines) + (f"\nstderr:\n{self.stderr}" if self.stderr else ""))


class InteropTest(unittest.TestCase):
    peer = None

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer(OPTS.peer, OPTS.scheme, OPTS.certs, OPTS.node_modules)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    # --- helpers --------------------------------------------------------------

    def url(self, path, host="127.0.0.1", port=None):
        return f"{OPTS.scheme}://{host}:{port or self.peer.port}{path}"

    def command(self, target, options, tls, timeout_ms):
        url = target if "://" in target else self.url(target)
        cmd = [OPTS.wpkws, "--timeout", str(timeout_ms)]
        if tls and OPTS.scheme == "wss":
            cmd += ["--ca", os.path.join(OPTS.certs, "ca.pem")]
        return cmd + [str(o) for o in options] + [url]

    def wpkws(self, target, *options, stdin="", tls=True, timeout_ms=15000):
        """Runs wpkws against target (a path of the peer or a whole URL)."""
        cmd = self.command(target, options, tls, timeout_ms)
        proc = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=timeout_ms / 1000 + 15)
        return Run(cmd, proc)

    def wpkws_max_rss(self, target, *options, timeout_ms=30000):
        """Runs wpkws like wpkws(); returns the run and its peak resident size in bytes."""
        cmd = self.command(target, options, True, timeout_ms)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        timer = threading.Timer(timeout_ms / 1000 + 15, proc.kill)
        timer.start()
        try:
            err = []
            reader = threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)
            reader.start()
            out = proc.stdout.read()
            reader.join()
            # wait4 reaps the process and reports its own resource use only.
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stdout.close()
        proc.stderr.close()
        return Run(cmd, subprocess.CompletedProcess(cmd, proc.returncode, out, err[0] if err else "")), \
            usage.ru_maxrss * 1024

    def assertLines(self, run, expected, rc=0):
        """expected appear in run's output in this order (other lines may come between)."""
        pos = 0
        for want in expected:
            while pos < len(run.lines) and run.lines[pos] != want:
                pos += 1
            if pos == len(run.lines):
                self.fail(f"missing line {want!r} (in order {expected})\n{run}")
            pos += 1
        if rc is not None:
            self.assertEqual(run.rc, rc, f"exit status\n{run}")

    def assertFailedConnect(self, run):
        self.assertNotEqual(run.rc, 0, f"a failed connection must give a non-zero exit status\n{run}")
        self.assertNotIn("#connected", run.lines, str(run))
        self.assertTrue(any(l.startswith(("#exception: ", "#error: ")) for l in run.lines),
                        f"the failure must be reported\n{run}")

    def assertReported(self, run, text):
        """text is reported through an exception or error line."""
        if not any(l in (f"#exception: {text}", f"#error: {text}") for l in run.lines):
            self.fail(f"no '#exception: {text}' or '#error: {text}' line\n{run}")

    def assertPeerClose(self, mark, path, code):
        """The peer saw the client end the connection on path with this close code."""
        want = f"CLOSE {path} {code}"
        line = self.peer.wait_for(lambda l: l.startswith(f"CLOSE {path} "), 5, mark)
        self.assertEqual(line, want, f"the peer's view of the client's close; peer output since the run:\n  "
                         + "\n  ".join(self.peer.lines[mark:]))

    # --- echo -----------------------------------------------------------------

    def test_echo_text_and_binary_sizes(self):
        sizes = [0, 125, 126, 65535, 65536, 1 << 20]
        options = ["-t", "hello", "-t", "h\u00e9llo w\u00f6rld \u2713 \U0001F600"]
        for n in sizes:
            options += ["-b", n]
        run = self.wpkws("/echo", *options, "-x", 2 + len(sizes))
        self.assertLines(run, ["#connected", "#message: hello", "#message: h\u00e9llo w\u00f6rld \u2713 \U0001F600"]
                         + [f"#binary: {n} bytes" for n in sizes] + ["#disconnected: 0"])

    def test_echo_repeated_quiet(self):
        run = self.wpkws("/echo", "-q", "-b", 1000, "-t", "x" * 10, "-n", 50, "-x", 100)
        self.assertEqual(len(run.lines), 1, str(run))
        self.assertRegex(run.lines[0], r"^received 100 messages, 50500 bytes in \d+ ms$", str(run))
        self.assertEqual(run.rc, 0, str(run))

    def test_stdin_lines_are_sent(self):
        run = self.wpkws("/echo", "-x", 2, stdin="first line\nsecond line\n")
        self.assertLines(run, ["#connected", "#message: first line", "#message: second line", "#disconnected: 0"])

    def test_sent_fragments_are_reassembled_by_the_peer(self):
        run = self.wpkws("/echo", "-s", 5, "-t", "Hello fragmented world", "-b", 1000, "-x", 2)
        self.assertLines(run, ["#message: Hello fragmented world", "#binary: 1000 bytes"])

    def test_many_messages_to_the_sink(self):
        run = self.wpkws("/sink?expect=200", "-b", 1000, "-n", 200, "-x", 1)
        self.assertLines(run, ["#message: count 200 bytes 200000"])

    def test_stream_from_the_peer(self):
        run = self.wpkws("/send?n=2000&size=64", "-q", "-x", 2000)
        self.assertRegex(run.lines[-1] if run.lines else "", r"^received 2000 messages, 128000 bytes in \d+ ms$",
                         str(run))

    def test_handshake_header_lines_and_origin(self):
        run = self.wpkws("/headers", "-H", "X-Wpk-Test: 42", "-H", "X-Wpk-Other: a b c",
                         "-o", "http://origin.test", "-x", 1)
        message = next((l for l in run.lines if l.startswith("#message: ")), "")
        for header in ("X-Wpk-Test: 42", "X-Wpk-Other: a b c", "Origin: http://origin.test"):
            self.assertIn(header, message.split("\\n"), f"request header {header!r} missing\n{run}")
        self.assertEqual(run.rc, 0, str(run))

    def test_basic_and_token_authorization_lines(self):
        run = self.wpkws("/headers", "--basic", "alice:won:derland", "--token", "test-key-not-a-real-key",
                         "-x", 1)
        message = next((l for l in run.lines if l.startswith("#message: ")), "")
        lines = [l for l in message[len("#message: "):].split("\\n") if l.lower().startswith("authorization:")]
        # Basic first; the request path stays /headers (the route answered).
        self.assertEqual([l.split(":", 1)[1].strip() for l in lines],
                         ["Basic YWxpY2U6d29uOmRlcmxhbmQ=", "Bearer test-key-not-a-real-key"], str(run))
        self.assertNotIn("won:derland", "\n".join(run.lines) + run.stderr, "the password was printed")
        self.assertEqual(run.rc, 0, str(run))

    def test_credentials_are_not_echoed_in_usage_errors(self):
        for options in (["--basic", "no-colon-secret"], ["--token", "tok\x01no-colon-secret"],
                        ["--basic", "user\x02:no-colon-secret"]):
            run = self.wpkws("/headers", *options)
            self.assertEqual(run.rc, 2, str(run))
            self.assertNotIn("no-colon-secret", "\n".join(run.lines) + run.stderr, str(options))

    # --- fragments from the peer ----------------------------------------------

    # Frame sizes of the peers' fragmented messages: Python's websockets ends a
    # fragmented message with an empty final frame, ws puts data in the last one.
    FRAMES = {"py": {"text": [6, 11, 5, 0], "binary": [100, 200, 300, 0]},
              "node": {"text": [6, 11, 5], "binary": [100, 200, 300]}}

    @classmethod
    def fragment_events(cls, mode):
        """The lines wpkws prints for /fragments?mode=both in fragment mode mode."""
        events = []
        for kind, whole in (("text", "#message: Hello fragmented world"), ("binary", "#binary: 600 bytes")):
            sizes = cls.FRAMES[OPTS.peer][kind]
            if mode == "buffer":
                events.append(whole)
                continue
            so_far = 0
            for i, size in enumerate(sizes):
                so_far += size
                more = "true" if i < len(sizes) - 1 else "false"
                events.append(f"#fragment: {kind} {more} {size if mode == 'fragmented' else so_far} bytes")
            if mode == "all":
                events.append(whole)
        return events

    def test_fragmented_messages_in_each_mode(self):
        for mode in ("buffer", "fragmented", "all"):
            events = self.fragment_events(mode)
            with self.subTest(mode=mode):
                run = self.wpkws("/fragments?mode=both", "-f", mode, "-x", 2)
                self.assertLines(run, ["#connected"] + events + ["#disconnected: 0"])
                data_lines = [l for l in run.lines if l.startswith(("#message", "#binary", "#fragment"))]
                self.assertEqual(data_lines, events, f"exactly these deliveries\n{run}")

    def test_ping_between_fragments(self):
        run = self.wpkws("/fragments?mode=ping", "-x", 1)
        self.assertLines(run, ["#connected", "#message: Hello fragmented world"])

    # --- ping -----------------------------------------------------------------

    def test_peer_ping_is_answered(self):
        run = self.wpkws("/ping?data=wpk-check", "-x", 1)
        self.assertLines(run, ["#connected", "#message: pong-ok"])

    def test_client_ping_gets_its_pong(self):
        run = self.wpkws("/echo", "-p", "are-you-there", "-t", "after", "-x", 1)
        self.assertLines(run, ["#connected", "#pong: are-you-there", "#message: after"])

    # --- closing --------------------------------------------------------------

    def test_close_from_peer_with_valid_codes(self):
        for code in (1000, 1001, 3000, 4999):
            with self.subTest(code=code):
                path = f"/close?code={code}&reason=bye"
                mark = self.peer.mark()
                run = self.wpkws(path, "-c")
                self.assertLines(run, ["#connected", f"#disconnected: {code}"])
                self.assertFalse([l for l in run.lines if l.startswith(("#exception", "#error"))], str(run))
                self.assertPeerClose(mark, path, 1000)   # the clean answer

    def test_close_from_peer_without_clean_disconnect_drops_the_connection(self):
        path = "/close?code=1000"
        mark = self.peer.mark()
        run = self.wpkws(path)
        self.assertLines(run, ["#connected", "#disconnected: 1000"])
        self.assertPeerClose(mark, path, 1006)           # no close frame written

    def test_invalid_close_codes_are_protocol_errors(self):
        for code in (1005, 1006, 999, 5000, 1004, 2999):
            with self.subTest(code=code):
                path = f"/close?code={code}"
                mark = self.peer.mark()
                run = self.wpkws(path, "-c")
                self.assertLines(run, ["#connected", f"#disconnected: {code}"])
                self.assertPeerClose(mark, path, 1002)
                self.assertReported(run, "Invalid close code")

    def test_protocol_errors_from_raw_frames(self):
        cases = [  # raw frame (hex), text reported, close code the client answers with
            ("880103", "Invalid Payload length for close code", 1002),
            ("c100", "Invalid value of RSV while no Extension Negotiated", 1002),
            ("8000", "Unfragmented message after continuation frame with FIN", 1002),
            ("8300", "Invalid Control OptCode", 1002),
            ("0900", "Control Message must not be fragmented", 1002),
        ]
        for frame, text, code in cases:
            with self.subTest(frame=frame):
                path = f"/raw?hex={frame}"
                mark = self.peer.mark()
                run = self.wpkws(path, "-c")
                self.assertLines(run, ["#connected"])
                self.assertPeerClose(mark, path, code)
                self.assertReported(run, text)

    def test_invalid_utf8_is_refused_when_validating(self):
        path = "/raw?hex=8103eda080"                     # an encoded surrogate
        mark = self.peer.mark()
        run = self.wpkws(path, "-c", "-u")
        self.assertPeerClose(mark, path, 1007)
        self.assertReported(run, "Invalid UTF8 message")

    def test_client_close_code_reaches_the_peer(self):
        mark = self.peer.mark()
        run = self.wpkws("/echo", "-t", "hi", "-x", 1, "-C", 4000)
        self.assertLines(run, ["#connected", "#message: hi"])
        self.assertPeerClose(mark, "/echo", 4000)

    def test_clean_disconnect_sends_1000(self):
        mark = self.peer.mark()
        run = self.wpkws("/echo", "-t", "hi", "-x", 1, "-c")
        self.assertLines(run, ["#message: hi", "#disconnected: 0"])
        self.assertPeerClose(mark, "/echo", 1000)

    # --- handshake ------------------------------------------------------------

    def test_refused_handshake(self):
        self.assertFailedConnect(self.wpkws("/status/401", "-t", "never"))

    def test_wrong_accept_key(self):
        self.assertFailedConnect(self.wpkws("/badaccept", "-t", "never"))

    def test_redirect_is_followed(self):
        run = self.wpkws("/redirect?to=/echo", "-t", "after redirect", "-x", 1)
        self.assertLines(run, ["#connected", "#message: after redirect"])

    # --- connect failures -----------------------------------------------------

    def test_refused_port(self):
        with socket.socket() as s:                        # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.assertFailedConnect(self.wpkws(self.url("/echo", port=port), "-t", "never"))

    def test_unresolvable_host(self):
        self.assertFailedConnect(self.wpkws(self.url("/echo", host="no-such-host.invalid"), "-t", "never"))

    def test_untrusted_certificate(self):
        if OPTS.scheme != "wss":
            self.skipTest("TLS only")
        self.assertFailedConnect(self.wpkws("/echo", "-t", "never", tls=False))
        run = self.wpkws("/echo", "--no-verify", "-t", "unchecked", "-x", 1, tls=False)
        self.assertLines(run, ["#connected", "#message: unchecked"])

    # --- compression (permessage-deflate) ---------------------------------------

    @staticmethod
    def agreement(client_bits=15, client_reset=0, server_bits=15, server_reset=0):
        return (f"#compression: permessage-deflate client_max_window_bits={client_bits} "
                f"client_no_context_takeover={client_reset} server_max_window_bits={server_bits} "
                f"server_no_context_takeover={server_reset}")

    def assertPeerCompressed(self, mark, path, count):
        """The peer agreed to compression on path and received count compressed messages."""
        ext = self.peer.wait_for(lambda l: l.startswith(f"EXT {path} "), 5, mark)
        self.assertIsNotNone(ext, "the peer reported no handshake on " + path)
        self.assertTrue(ext.startswith(f"EXT {path} permessage-deflate"), ext)
        want = f"RSV1 {path} {count}"
        line = self.peer.wait_for(lambda l: l.startswith(f"RSV1 {path} "), 5, mark)
        self.assertEqual(line, want, "compressed messages the peer received; peer output since the run:\n  "
                         + "\n  ".join(self.peer.lines[mark:]))

    def test_deflate_offer_lines(self):
        cases = [  # --deflate-option values, the offer the peer must see
            ([], "permessage-deflate; client_max_window_bits"),
            (["client_max_window_bits=10", "server_no_context_takeover"],
             "permessage-deflate; client_max_window_bits=10; server_no_context_takeover"),
            (["client_max_window_bits=8", "client_no_context_takeover", "server_max_window_bits=12"],
             "permessage-deflate; client_max_window_bits=9; client_no_context_takeover; "
             "server_max_window_bits=12"),
        ]
        for offer, line in cases:
            with self.subTest(offer=offer):
                options = ["--deflate"]
                for o in offer:
                    options += ["--deflate-option", o]
                run = self.wpkws("/headers", *options, "-x", 1)
                message = next((l for l in run.lines if l.startswith("#message: ")), "")
                offered = [h for h in message[len("#message: "):].split("\\n")
                           if h.lower().startswith("sec-websocket-extensions:")]
                self.assertEqual(offered, ["Sec-WebSocket-Extensions: " + line], str(run))
        run = self.wpkws("/headers", "-x", 1)
        self.assertNotIn("sec-websocket-extensions", run.lines[1].lower() if len(run.lines) > 1 else "", str(run))

    def test_deflate_echo_sizes_text_and_binary(self):
        sizes = [0, 1, 125, 126, 65535, 65536, 1 << 20, 4 << 20, 16 << 20]
        texts = ["", "hello", "h\u00e9llo w\u00f6rld \u2713 \U0001F600", "abc" * 20000]
        options = ["--deflate"]
        for t in texts:
            options += ["-t", t]
        for n in sizes:
            options += ["-b", n]
        path = "/echo?deflate=1"
        mark = self.peer.mark()
        run = self.wpkws(path, *options, "-x", len(texts) + len(sizes), "-c", timeout_ms=60000)
        self.assertLines(run, ["#connected", self.agreement()] + [f"#message: {t}" for t in texts]
                         + [f"#binary: {n} bytes" for n in sizes] + ["#disconnected: 0"])
        self.assertFalse([l for l in run.lines if l.startswith(("#exception", "#error"))], str(run))
        self.assertPeerCompressed(mark, path, len(texts) + len(sizes))
        self.assertPeerClose(mark, path, 1000)

    def test_deflate_parameter_combinations(self):
        # (peer settings, client's --deflate-option values, expected agreement)
        cases = [
            ("", [], self.agreement()),
            ("server_no_context_takeover=1", [], self.agreement(server_reset=1)),
            ("client_no_context_takeover=1", [], self.agreement(client_reset=1)),
            ("server_max_window_bits=10", [], self.agreement(server_bits=10)),
            ("client_max_window_bits=10", [], self.agreement(client_bits=10)),
            ("server_no_context_takeover=1",
             ["client_max_window_bits=11", "server_max_window_bits=12", "client_no_context_takeover",
              "server_no_context_takeover"],
             self.agreement(11, 1, 12, 1)),
            ("", ["client_max_window_bits=8"], self.agreement(client_bits=9)),
            ("", ["server_max_window_bits=9"], self.agreement(server_bits=9)),
            ("", ["mem_level=1", "client_no_context_takeover"], self.agreement(client_reset=1)),
        ]
        for settings, offer, expected in cases:
            with self.subTest(settings=settings, offer=offer):
                path = "/echo?deflate=1" + (f"&{settings}" if settings else "")
                options = ["--deflate"]
                for o in offer:
                    options += ["--deflate-option", o]
                # Repeated messages exercise the context (kept or reset) both ways.
                mark = self.peer.mark()
                run = self.wpkws(path, *options, "-t", "Hello", "-t", "Hello", "-b", 5000, "-b", 5000,
                                 "-t", "x" * 3000, "-x", 5, "-c")
                self.assertLines(run, ["#connected", expected, "#message: Hello", "#message: Hello",
                                       "#binary: 5000 bytes", "#binary: 5000 bytes", "#message: " + "x" * 3000,
                                       "#disconnected: 0"])
                self.assertPeerCompressed(mark, path, 5)
                self.assertPeerClose(mark, path, 1000)

    def test_deflate_declined_by_the_peer(self):
        path = "/echo?plain=1"
        mark = self.peer.mark()
        run = self.wpkws(path, "--deflate", "-t", "Hello", "-b", 5000, "-x", 2)
        self.assertLines(run, ["#connected", "#compression: none", "#message: Hello", "#binary: 5000 bytes"])
        line = self.peer.wait_for(lambda l: l.startswith(f"RSV1 {path} "), 5, mark)
        self.assertEqual(line, f"RSV1 {path} 0")

    def test_deflate_fragmented_messages_from_the_peer(self):
        whole = ["#message: Hello fragmented world", "#binary: 600 bytes"]
        fragments = ["#fragment: text false 22 bytes", "#fragment: binary false 600 bytes"]
        expected = {"buffer": whole, "fragmented": fragments,
                    "all": [fragments[0], whole[0], fragments[1], whole[1]]}
        for mode, events in expected.items():
            with self.subTest(mode=mode):
                run = self.wpkws("/fragments?mode=both&deflate=1", "--deflate", "-f", mode, "-x", 2)
                self.assertLines(run, ["#connected", self.agreement()] + events + ["#disconnected: 0"])
                data_lines = [l for l in run.lines if l.startswith(("#message", "#binary", "#fragment"))]
                self.assertEqual(data_lines, events, f"exactly these deliveries\n{run}")
        run = self.wpkws("/fragments?mode=ping&deflate=1", "--deflate", "-x", 1)
        self.assertLines(run, ["#connected", "#message: Hello fragmented world"])

    def test_deflate_fragmented_messages_to_the_peer(self):
        path = "/echo?deflate=1"
        mark = self.peer.mark()
        run = self.wpkws(path, "--deflate", "-s", 5, "-t", "Hello fragmented world " * 20, "-b", 100000,
                         "-x", 2, "-c")
        self.assertLines(run, ["#message: " + "Hello fragmented world " * 20, "#binary: 100000 bytes"])
        self.assertPeerCompressed(mark, path, 2)

    def test_deflate_stream_from_the_peer(self):
        for settings in ("", "&server_no_context_takeover=1&server_max_window_bits=9"):
            with self.subTest(settings=settings):
                run = self.wpkws(f"/send?n=300&size=50000&deflate=1{settings}", "--deflate", "-q", "-x", 300)
                self.assertRegex(run.lines[-1] if run.lines else "",
                                 r"^received 300 messages, 15000000 bytes in \d+ ms$", str(run))

    def test_deflate_uncompressed_messages_are_delivered(self):
        # The node peer leaves messages under the threshold uncompressed (RSV1 clear).
        run = self.wpkws("/echo?deflate=1&threshold=1024", "--deflate", "-t", "short", "-b", 5000, "-x", 2)
        self.assertLines(run, ["#connected", self.agreement(), "#message: short", "#binary: 5000 bytes"])

    def test_deflate_bomb_is_refused_with_1009_in_bounded_memory(self):
        # About 1 MB on the wire that inflates to 1 GiB of zeros.
        path = "/bomb?deflate=1"
        mark = self.peer.mark()
        run, rss = self.wpkws_max_rss(path, "--deflate", "-c", "-x", 1)
        self.assertLines(run, ["#connected", self.agreement()], rc=None)
        self.assertTrue(any(l.startswith("#exception: Message too big: ") for l in run.lines), str(run))
        self.assertFalse([l for l in run.lines if l.startswith("#binary")], str(run))
        self.assertPeerClose(mark, path, 1009)
        # AddressSanitizer's shadow memory and quarantine come on top of what
        # the client itself holds: the bound is for plain builds.
        if not os.environ.get("WPK_SANITIZED"):
            self.assertLess(rss, 100 * 1024 * 1024, f"peak resident size {rss} bytes\n{run}")

    def test_deflate_unacceptable_answers_fail_the_connection(self):
        cases = [  # answer, offer it?, part of the reported error
            ("foo", True, 'the server answered with the extension "foo", which was not offered'),
            ("permessage-deflate", False,
             'the server answered with the extension "permessage-deflate", which was not offered'),
            ("x-webkit-deflate-frame", True,
             'the server answered with the extension "x-webkit-deflate-frame", which was not offered'),
            ("permessage-deflate, permessage-deflate", True, "more than one compression extension"),
            ("permessage-deflate; client_max_window_bits=8", True, "cannot be met"),
            ("permessage-deflate; client_max_window_bits", True, "needs a value"),
            ("permessage-deflate; server_max_window_bits=16", True, "must be 8 to 15"),
            ("permessage-deflate; server_max_window_bits=12", True, "larger than the offered 10"),
            ("permessage-deflate; mystery=1", True, "unknown parameter mystery"),
        ]
        for answer, offer, text in cases:
            with self.subTest(answer=answer, offer=offer):
                options = ["--deflate", "--deflate-option", "server_max_window_bits=10"] if offer else []
                run = self.wpkws("/answer?ext=" + quote(answer), *options, "-t", "never")
                self.assertFailedConnect(run)
                self.assertTrue(any(l.startswith("#exception: Handshake Error: ") and text in l for l in run.lines),
                                f"expected a handshake error with {text!r}\n{run}")

    # --- heartbeat and watchdog -------------------------------------------------

    def test_heartbeat_pings_are_answered(self):
        # A ping a second, each to be answered within a second, for 3.5 s: the
        # peer's automatic pongs keep the connection.
        run = self.wpkws("/echo", "--heartbeat", 1, "--heartbeat-timeout", 1, "-w", 3500)
        self.assertLines(run, ["#connected", "#disconnected: 0"])
        self.assertFalse([l for l in run.lines if l.startswith(("#exception", "#error"))], str(run))

    def test_heartbeat_timeout_with_a_silent_peer(self):
        # The keep-alive peer (plain sockets, ws only) never answers a ping.
        if OPTS.scheme != "ws" or OPTS.peer != "py":
            self.skipTest("once, with the ws run of the Python peer")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(PEERS, "keepalive_peer.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline().split()[1])
            run = self.wpkws(self.url("/silent", port=port), "--heartbeat", 1, "--heartbeat-timeout", 1,
                             "-w", 10000)
            self.assertLines(run, ["#connected", "#exception: HeartBeat Timeout exceeded.", "#disconnected: 0"])
        finally:
            proc.stdin.close()
            proc.wait(10)
            proc.stdout.close()

    def test_heartbeat_timeout_needs_heartbeat(self):
        run = self.wpkws("/echo", "--heartbeat-timeout", 1)
        self.assertEqual(run.rc, 2, str(run))

    def test_watchdog_reconnects_after_the_peer_closed(self):
        run = self.wpkws("/close?code=1000", "--watchdog", 1, timeout_ms=3500)
        self.assertLines(run, ["#connected", "#disconnected: 1000", "#reconnecting", "#connected",
                               "#disconnected: 1000"], rc=3)

    def test_watchdog_gives_up_on_a_refused_port(self):
        with socket.socket() as s:                        # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        run = self.wpkws(self.url("/echo", port=port), "--watchdog", 2, "-t", "never")
        events = [l.split(":")[0] for l in run.lines if l.startswith(("#exception", "#reconnecting"))]
        self.assertEqual(events, ["#exception", "#reconnecting", "#exception", "#reconnecting", "#exception"],
                         str(run))
        self.assertFailedConnect(run)
        self.assertEqual(run.rc, 1, str(run))


def main():
    global OPTS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wpkws", required=True)
    parser.add_argument("--peer", choices=["py", "node"], required=True)
    parser.add_argument("--scheme", choices=["ws", "wss"], required=True)
    parser.add_argument("--certs", help="folder made by tests/peers/make_certs.sh (wss)")
    parser.add_argument("--node-modules", help="node_modules folder holding ws (node peer)")
    OPTS, rest = parser.parse_known_args()
    if OPTS.scheme == "wss" and not OPTS.certs:
        parser.error("--certs is needed for wss")
    InteropTest.__name__ = f"Interop_{OPTS.peer}_{OPTS.scheme}"
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
