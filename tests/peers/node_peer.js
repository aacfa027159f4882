#!/usr/bin/env node
// WebSocket test peer on the node "ws" package (install_node_ws.sh puts it into
// BUILD/node_peer; run with NODE_PATH=BUILD/node_peer/node_modules).
//
// Listens on 127.0.0.1, port chosen by the system, and prints "PORT <n>" as its
// first stdout line. With --cert FILE --key FILE it speaks wss, otherwise ws.
// It ends on SIGTERM, SIGINT or end of stdin.
//
// Paths (query parameters in brackets), the same as py_peer.py:
//   /echo                     echo every text and binary message as received
//   /headers                  send the request's header lines as one text message
//   /fragments[?mode=M]       fragmented messages; M: text, binary, both (default)
//                             or ping (a ping between the text fragments);
//                             text "Hello " "fragmented " "world"; binary 100,
//                             200 and 300 bytes (i % 256)
//   /ping[?data=D]            ping with payload D, then "pong-ok" when the pong
//                             came back ("pong-bad: ..." or "pong-timeout")
//   /close?code=N[&reason=R]  close with N (raw close frame when ws refuses the
//                             code)
//   /raw?hex=HEX              write these bytes raw after the handshake (frames
//                             ws would refuse to send)
//   /status/<code>            refuse the handshake with that HTTP status
//   /badaccept                101 answer with a wrong Sec-WebSocket-Accept
//   /redirect?to=URL          302 with Location URL (a path is made absolute)
//   /send?n=N&size=S[&type=text|binary][&close=1]
//                             stream N messages of S bytes as fast as possible
//   /sink[?expect=N]          count messages and bytes; reply "count N bytes B" to
//                             the text "count?" and after the N-th message; print
//                             "SINK count N bytes B" at the end
// At the end of every WebSocket connection the peer prints "CLOSE <path> <code>":
// the close code the client sent (1006: it dropped the connection without one).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const TEXT_PARTS = ['Hello ', 'fragmented ', 'world'];
const BINARY_PARTS = [[0, 100], [100, 200], [300, 300]].map(
  ([a, n]) => Buffer.from(Array.from({ length: n }, (_, i) => (a + i) % 256)));

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

// Writes one unmasked final frame straight to the socket (for what ws refuses).
function rawFrame(ws, opcode, payload) {
  ws._socket.write(Buffer.concat([Buffer.from([0x80 | opcode, payload.length]), payload]));
}

function rawResponse(socket, head) {
  socket.on('error', () => {});
  socket.end(head + '\r\n\r\n');
}

const routes = {
  '/echo': (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })),

  '/headers': (ws, req) => {
    const lines = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
    ws.send(lines.join('\n'));
  },

  '/fragments': (ws, req, q) => {
    const mode = q.get('mode') || 'both';
    if (mode === 'text' || mode === 'both' || mode === 'ping') {
      ws.send(TEXT_PARTS[0], { fin: false });
      if (mode === 'ping') ws.ping('between');
      ws.send(TEXT_PARTS[1], { fin: false });
      ws.send(TEXT_PARTS[2], { fin: true });
    }
    if (mode === 'binary' || mode === 'both') {
      BINARY_PARTS.forEach((part, i) => ws.send(part, { binary: true, fin: i === BINARY_PARTS.length - 1 }));
    }
  },

  '/ping': (ws, req, q) => {
    const data = q.get('data') || 'wpk-ping';
    const timer = setTimeout(() => ws.send('pong-timeout'), 5000);
    ws.once('pong', (payload) => {
      clearTimeout(timer);
      ws.send(payload.toString() === data ? 'pong-ok' : `pong-bad: ${payload}`);
    });
    ws.ping(data);
  },

  '/close': (ws, req, q) => {
    const code = Number(q.get('code') || 1000), reason = q.get('reason') || '';
    try {
      ws.close(code, reason);
    } catch (e) {  // ws refuses codes that must not be sent: write them raw
      const payload = Buffer.alloc(2);
      payload.writeUInt16BE(code & 0xffff);
      rawFrame(ws, 0x8, Buffer.concat([payload, Buffer.from(reason)]));
    }
  },

  '/raw': (ws, req, q) => ws._socket.write(Buffer.from(q.get('hex') || '', 'hex')),

  '/send': (ws, req, q) => {
    const n = Number(q.get('n') || 1), size = Number(q.get('size') || 0);
    const binary = q.get('type') !== 'text';
    const payload = binary ? Buffer.alloc(size) : 'x'.repeat(size);
    let sent = 0, inFlight = 0;
    const pump = () => {   // keeps a bounded number of messages in the socket's queue
      while (sent < n && inFlight < 64 && ws.readyState === ws.OPEN) {
        sent++; inFlight++;
        ws.send(payload, { binary }, () => {
          inFlight--;
          if (sent === n && inFlight === 0) { if (q.get('close') === '1') ws.close(1000); } else pump();
        });
      }
    };
    pump();
  },

  '/sink': (ws, req, q) => {
    const expect = Number(q.get('expect') || 0);
    let count = 0, bytes = 0;
    ws.on('message', (data, isBinary) => {
      if (!isBinary && data.toString() === 'count?') return ws.send(`count ${count} bytes ${bytes}`);
      count++; bytes += data.length;
      if (count === expect) ws.send(`count ${count} bytes ${bytes}`);
    });
    ws.on('close', () => console.log(`SINK count ${count} bytes ${bytes}`));
  },
};

const cert = arg('--cert'), key = arg('--key');
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
const scheme = cert ? 'wss' : 'ws';

server.on('request', (req, res) => { res.writeHead(426); res.end(); });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, `${scheme}://${req.headers.host}`);
  if (url.pathname.startsWith('/status/')) {
    const code = Number(url.pathname.slice('/status/'.length));
    return rawResponse(socket, `HTTP/1.1 ${code} ${http.STATUS_CODES[code] || 'Status'}\r\nContent-Length: 0\r\nConnection: close`);
  }
  if (url.pathname === '/redirect') {
    const to = url.searchParams.get('to') || '/echo';
    const location = to.startsWith('/') ? `${scheme}://${req.headers.host}${to}` : to;
    return rawResponse(socket, `HTTP/1.1 302 Found\r\nLocation: ${location}\r\nContent-Length: 0\r\nConnection: close`);
  }
  if (url.pathname === '/badaccept') {
    socket.on('error', () => {});
    socket.on('end', () => socket.end());
    return socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                        'Sec-WebSocket-Accept: dGhpcyBpcyBub3QgdGhlIGtleQ==\r\n\r\n');
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('error', () => {});
    ws.on('close', (code) => console.log(`CLOSE ${req.url} ${code}`));
    const route = routes[url.pathname];
    if (route) route(ws, req, url.searchParams);
  });
});

function stop() {
  for (const ws of wss.clients) ws.terminate();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.on('error', () => {});
process.stdin.resume();

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
