#!/usr/bin/python3
"""Scripted realtime service for the window's tests (Debian's python3-websockets;
run it with /usr/bin/python3).

Listens on 127.0.0.1 (port 0: chosen by the system) and prints "PORT <n>" as
its first output line, as the offline engine does; with --cert/--key it
speaks wss, otherwise ws.  After that every output line is one JSON object
reporting what happened (also appended to --report FILE when given):
  {"event": "open", "path": P, "headers": [[name, value], ...]}  a handshake
  {"event": "text", "text": T}                                   a text message
  {"event": "binary", "size": N}                                 a binary message
  {"event": "close", "code": C}         the connection ended (1006: dropped)
  {"event": "end"}                      the service stops (SIGTERM, end of stdin)

Scripted answers:
  --announce T       sent right after each handshake (the session announcement)
  --on-commit T      sent whenever {"type":"input_audio_buffer.commit"} arrives
                     (repeatable, in order)
  --ignore-stdin     no commands: runs until SIGTERM (as a launched engine)
Commands on stdin, one JSON object per line, for the newest connection:
  {"send": T}        send the text message T
  {"raw": HEX}       write these bytes as they are (frames no library sends)
  {"close": C}       close with code C
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import sys

import websockets
from websockets.exceptions import ConnectionClosed

COMMIT = "input_audio_buffer.commit"


class Service:
    def __init__(self, args):
        self.args = args
        self.newest = None
        self.stop = None
        self.report_file = open(args.report, "a", encoding="utf-8") if args.report else None

    def report(self, obj):
        line = json.dumps(obj)
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        if self.report_file:
            self.report_file.write(line + "\n")
            self.report_file.flush()

    async def handler(self, ws, path):
        self.newest = ws
        self.report({"event": "open", "path": path,
                     "headers": [[k, v] for k, v in ws.request_headers.raw_items()]})
        try:
            for text in self.args.announce:
                await ws.send(text)
            async for message in ws:
                if isinstance(message, str):
                    self.report({"event": "text", "text": message})
                    try:
                        kind = json.loads(message).get("type")
                    except (ValueError, AttributeError):
                        kind = None
                    if kind == COMMIT:
                        for text in self.args.on_commit:
                            await ws.send(text)
                else:
                    self.report({"event": "binary", "size": len(message)})
        except ConnectionClosed:
            pass
        await ws.wait_closed()
        self.report({"event": "close", "code": ws.close_code})

    async def command(self, line):
        try:
            cmd = json.loads(line)
        except ValueError:
            return
        ws = self.newest
        if ws is None:
            return
        try:
            if "send" in cmd:
                await ws.send(cmd["send"])
            elif "raw" in cmd:
                ws.transport.write(bytes.fromhex(cmd["raw"]))
            elif "close" in cmd:
                await ws.close(int(cmd["close"]))
        except ConnectionClosed:
            pass

    def read_stdin(self, loop, buffer):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            loop.remove_reader(sys.stdin.fileno())
            self.stop.set_result(None) if not self.stop.done() else None
            return
        buffer.extend(data)
        while b"\n" in buffer:
            line, _, rest = bytes(buffer).partition(b"\n")
            buffer[:] = rest
            asyncio.ensure_future(self.command(line.decode("utf-8", "replace")))

    async def run(self):
        loop = asyncio.get_running_loop()
        self.stop = loop.create_future()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, lambda: self.stop.done() or self.stop.set_result(None))
        if not self.args.ignore_stdin:
            loop.add_reader(sys.stdin.fileno(), self.read_stdin, loop, bytearray())
        context = None
        if self.args.cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.args.cert, self.args.key)
        async with websockets.serve(self.handler, "127.0.0.1", self.args.port, ssl=context,
                                    max_size=None, ping_interval=None,
                                    compression=None) as server:
            port = server.sockets[0].getsockname()[1]
            sys.stdout.write(f"PORT {port}\n")
            sys.stdout.flush()
            await self.stop
        self.report({"event": "end"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--report")
    parser.add_argument("--api-key")  # accepted like the engine's; not checked
    parser.add_argument("--announce", action="append", default=[])
    parser.add_argument("--on-commit", action="append", default=[])
    # Run as a launched engine: stdin is not ours (it may be closed or a
    # terminal); the service ends on SIGTERM only.
    parser.add_argument("--ignore-stdin", action="store_true")
    asyncio.run(Service(parser.parse_args()).run())


if __name__ == "__main__":
    main()
