#!/usr/bin/python3
"""WebSocket test peer for keep-alive cases, on plain sockets (no third-party module).

A library server answers pings by itself; this one decides per path whether it
does. It listens on 127.0.0.1 (port chosen by the system, or --port) and prints
"PORT <n>" as its first stdout line. It ends at the end of stdin.

Paths (query parameters in brackets):
  /pong                answer pings with pongs, echo text messages
  /silent              never answer pings (text messages are still echoed)
  /chatty[?every=MS]   answer pings and send "tick N" every MS ms (default 300)

Lines printed:
  CONNECT <path>       a handshake was answered
  PING <payload>       a ping arrived (printed whether or not it is answered)
  CLOSE <code>         the client sent a close frame (answered, then the socket closes)
  END                  a connection ended (any way)
  OK <command>         a stdin command was carried out

Commands on stdin, one a line:
  drop                 drop every open connection at once (no close frame)
  down                 stop listening and drop every open connection
  up                   listen again on the same port
"""
import argparse
import base64
import hashlib
import socket
import struct
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
lock = threading.Lock()
connections = set()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()
        self.closed = False

    def send(self, opcode, payload):
        with self.send_lock:
            if not self.closed:
                self.sock.sendall(frame(opcode, payload))

    def drop(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def handshake(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
    sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    return path


def ticker(conn, every_ms):
    n = 0
    while not conn.closed:
        time.sleep(every_ms / 1000)
        n += 1
        try:
            conn.send(0x1, f"tick {n}".encode())
        except OSError:
            return


def serve(sock):
    conn = Connection(sock)
    with lock:
        connections.add(conn)
    try:
        path = handshake(sock)
        url = urlsplit(path)
        say(f"CONNECT {url.path}")
        if url.path == "/chatty":
            every = int(parse_qs(url.query).get("every", ["300"])[-1])
            threading.Thread(target=ticker, args=(conn, every), daemon=True).start()
        while True:
            b0, b1 = recv_exact(sock, 2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", recv_exact(sock, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", recv_exact(sock, 8))[0]
            mask = recv_exact(sock, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(sock, n)))
            if opcode == 0x9:
                say(f"PING {payload.decode('latin-1')}")
                if url.path != "/silent":
                    conn.send(0xA, payload)
            elif opcode == 0x8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                say(f"CLOSE {code}")
                conn.send(0x8, payload[:2])
                break
            elif opcode == 0x1:
                conn.send(0x1, payload)
    except (OSError, ConnectionError, KeyError, IndexError, ValueError):
        pass
    finally:
        with lock:
            connections.discard(conn)
        if not conn.closed:
            conn.drop()
        say("END")


class Listener:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(client,), daemon=True).start()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def drop_all():
    with lock:
        current = list(connections)
    for conn in current:
        conn.drop()


def main():
    parser = argparse.ArgumentParser(description="WebSocket keep-alive test peer")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    listener = Listener(args.port)
    port = listener.port
    say(f"PORT {port}")
    for line in sys.stdin:
        command = line.strip()
        if command == "drop":
            drop_all()
        elif command == "down":
            if listener:
                listener.close()
                listener = None
            drop_all()
        elif command == "up":
            if not listener:
                listener = Listener(port)
        else:
            continue
        say(f"OK {command}")
    if listener:
        listener.close()
    drop_all()


if __name__ == "__main__":
    main()
