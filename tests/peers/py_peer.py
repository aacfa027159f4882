#!/usr/bin/python3
"""WebSocket test peer on Debian's python3-websockets (run it with /usr/bin/python3).

Listens on 127.0.0.1, port chosen by the system, and prints "PORT <n>" as its
first stdout line. With --cert/--key it speaks wss, otherwise ws. It ends on
SIGTERM, SIGINT or end of stdin.

Paths (query parameters in brackets):
  /echo                      echo every text and binary message as received
  /headers                   send the request's header lines as one text message
  /fragments[?mode=M]        send fragmented messages; M: text, binary, both
                             (default) or ping (a ping between text fragments)
                             text: "Hello " "fragmented " "world";
                             binary: 100, 200 and 300 bytes (i % 256)
  /ping[?data=D]             ping with payload D, then send "pong-ok" when the
                             matching pong came back ("pong-timeout" after 5 s)
  /close?code=N[&reason=R]   close with N (raw close frame when the library
                             refuses the code)
  /raw?hex=HEX               write these bytes raw after the handshake (frames
                             the library would refuse to send)
  /status/<code>             refuse the handshake with that HTTP status
  /badaccept                 101 answer with a wrong Sec-WebSocket-Accept
  /redirect?to=URL           302 with Location URL (a path is made absolute)
  /send?n=N&size=S[&type=text|binary][&close=1]
                             stream N messages of S bytes as fast as possible
  /sink[?expect=N]           count messages and bytes; reply "count N bytes B"
                             to the text "count?" and after the N-th message;
                             print "SINK count N bytes B" at the end
  /answer?ext=TEXT           accept the handshake with "Sec-WebSocket-Extensions:
                             TEXT" whatever was offered (nothing is compressed)
  /bomb[?size=N]             with deflate=1: one compressed binary message that
                             inflates to N zero bytes (default 1 GiB), written raw
Plain HTTP GETs (answered without a WebSocket upgrade):
  /wpk/req/auth/session/USER/PASSWORD
                             session request; by USER: "three" answers three
                             lines (ID "sid-42", extensions, protocols), "two"
                             two lines, "empty" three lines with an empty ID,
                             "fail" a 403; prints "SESSION <user>|<password>"
                             (percent-decoded)
  /ikx@hl@fqgbhs@cgj@ynjbokz the load balancer: answers --balancer TEXT ("{port}"
                             becomes the peer's port; "status:N" answers status
                             N), by default {"host": "127.0.0.1", "port": <own
                             port>, "tls": <own TLS>}
delay=MS in the query of any path holds the handshake answer back for MS ms.
Every request prints "REQUEST <path> <User-Agent or ->", and each
Authorization header "AUTH <path> <value>"; a Basic one also prints
"BASIC <path> <decoded user:password>".
Compression: deflate=1 in the query of any path accepts permessage-deflate
when the client offers it, with server_no_context_takeover=1,
client_no_context_takeover=1, server_max_window_bits=N and
client_max_window_bits=N for the server's side of the negotiation.  On every
connection the peer prints "EXT <path> <answer>" (the Sec-WebSocket-Extensions
answer, "-" for none), and at its end "RSV1 <path> <n>": the number of
received messages that were compressed.
At the end of every WebSocket connection the peer prints "CLOSE <path> <code>":
the close code the client sent (1006: it dropped the connection without one).
"""
import argparse
import asyncio
import base64
import json
import http
import signal
import ssl
import sys
import zlib
from urllib.parse import parse_qs, unquote, urlsplit

import websockets
from websockets.exceptions import ConnectionClosed, ProtocolError
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
from websockets.frames import Close
from websockets.legacy.server import WebSocketServerProtocol

BALANCER_PATH = "/ikx@hl@fqgbhs@cgj@ynjbokz"
SESSION_PREFIX = "/wpk/req/auth/session/"
SESSION_ANSWERS = {"three": "sid-42\npermessage-deflate\nchat\n", "two": "sid-2\nonly two lines",
                   "empty": "\npermessage-deflate\nchat\n"}
BALANCER_ANSWER = None  # --balancer

TEXT_PARTS = ["Hello ", "fragmented ", "world"]
BINARY_PARTS = [bytes(i % 256 for i in range(a, a + n)) for a, n in ((0, 100), (100, 200), (300, 300))]


def query(ws):
    return {k: v[-1] for k, v in parse_qs(urlsplit(ws.path).query).items()}


class PeerProtocol(WebSocketServerProtocol):
    rsv1_messages = 0

    def process_extensions(self, headers, available_extensions):
        url = urlsplit(self.path)
        q = {k: v[-1] for k, v in parse_qs(url.query).items()}
        header, extensions = None, []
        if url.path == "/answer":
            header = q.get("ext") or None
        elif q.get("deflate") == "1":
            bits = lambda name: int(q[name]) if name in q else None
            factory = ServerPerMessageDeflateFactory(
                server_no_context_takeover=q.get("server_no_context_takeover") == "1",
                client_no_context_takeover=q.get("client_no_context_takeover") == "1",
                server_max_window_bits=bits("server_max_window_bits"),
                client_max_window_bits=bits("client_max_window_bits"))
            header, extensions = WebSocketServerProtocol.process_extensions(headers, [factory])
            for extension in extensions:
                self.count_compressed(extension)
        print(f"EXT {self.path} {header or '-'}", flush=True)
        return header, extensions

    def count_compressed(self, extension):
        decode = extension.decode

        def counting(frame, *, max_size=None):
            if frame.rsv1:
                self.rsv1_messages += 1
            return decode(frame, max_size=max_size)
        extension.decode = counting

    def balancer_answer(self):
        tls = bool(self.transport.get_extra_info("sslcontext"))
        port = self.transport.get_extra_info("sockname")[1]
        if BALANCER_ANSWER is None:
            return http.HTTPStatus.OK, json.dumps({"host": "127.0.0.1", "port": port, "tls": tls})
        if BALANCER_ANSWER.startswith("status:"):
            return http.HTTPStatus(int(BALANCER_ANSWER[7:])), "refused by the test balancer"
        return http.HTTPStatus.OK, BALANCER_ANSWER.replace("{port}", str(port))

    async def process_request(self, path, headers):
        url = urlsplit(path)
        print(f"REQUEST {path} {headers.get('User-Agent', '-')}", flush=True)
        for value in headers.get_all("Authorization"):
            print(f"AUTH {path} {value}", flush=True)
            if value.startswith("Basic "):
                print(f"BASIC {path} {base64.b64decode(value[6:]).decode('latin-1')}", flush=True)
        delay = parse_qs(url.query).get("delay")
        if delay:
            await asyncio.sleep(int(delay[-1]) / 1000)
        if url.path == BALANCER_PATH:
            status, body = self.balancer_answer()
            return status, [("Connection", "close")], body.encode()
        if url.path.startswith(SESSION_PREFIX):
            parts = url.path[len(SESSION_PREFIX):].split("/")
            user, password = (unquote(p) for p in (parts + [""])[:2])
            print(f"SESSION {user}|{password}", flush=True)
            if user not in SESSION_ANSWERS:
                return http.HTTPStatus.FORBIDDEN, [("Connection", "close")], b"no session\n"
            return http.HTTPStatus.OK, [("Connection", "close")], SESSION_ANSWERS[user].encode()
        if url.path.startswith("/status/"):
            code = int(url.path[len("/status/"):])
            return http.HTTPStatus(code), [("Connection", "close")], b"refused by the test peer\n"
        if url.path == "/redirect":
            to = parse_qs(url.query).get("to", ["/echo"])[-1]
            if to.startswith("/"):
                scheme = "wss" if self.transport.get_extra_info("sslcontext") else "ws"
                to = f"{scheme}://{headers['Host']}{to}"
            return http.HTTPStatus.FOUND, [("Location", to), ("Connection", "close")], b""
        return None

    def write_http_response(self, status, headers, body=None):
        if status == http.HTTPStatus.SWITCHING_PROTOCOLS and urlsplit(self.path).path == "/badaccept":
            del headers["Sec-WebSocket-Accept"]
            headers["Sec-WebSocket-Accept"] = "dGhpcyBpcyBub3QgdGhlIGtleQ=="
        super().write_http_response(status, headers, body)


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def send_headers(ws):
    await ws.send("\n".join(f"{k}: {v}" for k, v in ws.request_headers.raw_items()))


async def fragments(ws):
    mode = query(ws).get("mode", "both")
    if mode == "ping":
        # The library cannot interleave a ping, so these frames are written raw.
        ws.write_frame_sync(False, 0x1, TEXT_PARTS[0].encode())
        ws.write_frame_sync(True, 0x9, b"between")
        ws.write_frame_sync(False, 0x0, TEXT_PARTS[1].encode())
        ws.write_frame_sync(True, 0x0, TEXT_PARTS[2].encode())
        return
    if mode in ("text", "both"):
        await ws.send(TEXT_PARTS)
    if mode in ("binary", "both"):
        await ws.send(BINARY_PARTS)


async def ping(ws):
    data = query(ws).get("data", "wpk-ping")
    waiter = await ws.ping(data)
    try:
        await asyncio.wait_for(waiter, 5)
        await ws.send("pong-ok")
    except asyncio.TimeoutError:
        await ws.send("pong-timeout")


async def close(ws):
    q = query(ws)
    code, reason = int(q.get("code", "1000")), q.get("reason", "")
    try:
        Close(code, reason).check()
    except ProtocolError:
        ws.write_frame_sync(True, 0x8, code.to_bytes(2, "big") + reason.encode())
        return
    await ws.close(code, reason)


BOMBS = {}


async def bomb(ws):
    size = int(query(ws).get("size", str(1 << 30)))
    if size not in BOMBS:
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        zeros, parts, left = bytes(1 << 20), [], size
        while left:
            n = min(left, len(zeros))
            parts.append(packer.compress(zeros if n == len(zeros) else zeros[:n]))
            left -= n
        parts.append(packer.flush(zlib.Z_SYNC_FLUSH))
        BOMBS[size] = b"".join(parts)[:-4]   # without the 00 00 ff ff tail
    payload = BOMBS[size]
    # Binary, FIN and RSV1, 64-bit length, unmasked.
    ws.transport.write(bytes([0xC2, 127]) + len(payload).to_bytes(8, "big") + payload)


async def raw(ws):
    ws.transport.write(bytes.fromhex(query(ws).get("hex", "")))


async def send(ws):
    q = query(ws)
    n, size = int(q.get("n", "1")), int(q.get("size", "0"))
    payload = "x" * size if q.get("type") == "text" else bytes(size)
    for _ in range(n):
        await ws.send(payload)
    if q.get("close") == "1":
        await ws.close()


async def sink(ws):
    expect = int(query(ws).get("expect", "0"))
    count = total = 0
    try:
        async for message in ws:
            if message == "count?":
                await ws.send(f"count {count} bytes {total}")
                continue
            count += 1
            total += len(message.encode() if isinstance(message, str) else message)
            if count == expect:
                await ws.send(f"count {count} bytes {total}")
    finally:
        print(f"SINK count {count} bytes {total}", flush=True)


ROUTES = {"/echo": echo, "/headers": send_headers, "/fragments": fragments, "/ping": ping,
          "/close": close, "/raw": raw, "/bomb": bomb, "/answer": None, "/badaccept": None, "/send": send, "/sink": sink}


async def handler(ws):
    route = ROUTES.get(urlsplit(ws.path).path)
    try:
        if route:
            await route(ws)
        # Leave the closing to the client (or to its protocol error).
        await ws.wait_closed()
    except ConnectionClosed:
        pass
    finally:
        print(f"RSV1 {ws.path} {ws.rsv1_messages}", flush=True)
        print(f"CLOSE {ws.path} {ws.close_code}", flush=True)


async def main():
    parser = argparse.ArgumentParser(description="WebSocket test peer")
    parser.add_argument("--cert", help="server certificate (PEM); enables wss")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--balancer", help="answer of the load-balancer path")
    args = parser.parse_args()
    global BALANCER_ANSWER
    BALANCER_ANSWER = args.balancer

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    # End of stdin ends the peer too (the test that started it went away).
    try:
        loop.add_reader(sys.stdin.fileno(),
                        lambda: sys.stdin.buffer.read1(4096) or stop.done() or stop.set_result(None))
    except (OSError, ValueError):
        pass  # stdin is not pollable (a file): only the signals end the peer

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, create_protocol=PeerProtocol,
                                ping_interval=None, max_size=None, close_timeout=2,
                                compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await stop


if __name__ == "__main__":
    asyncio.run(main())
