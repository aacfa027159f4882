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
//   /answer?ext=TEXT          accept the handshake with "Sec-WebSocket-Extensions:
//                             TEXT" whatever was offered (nothing is compressed)
//   /bomb[?size=N]            with deflate=1: one compressed binary message that
//                             inflates to N zero bytes (default 1 GiB), ending
//                             with a final deflate block, written raw
// Compression, as in py_peer.py: deflate=1 in the query of any path accepts
// permessage-deflate when the client offers it, with server_no_context_takeover=1,
// client_no_context_takeover=1, server_max_window_bits=N and
// client_max_window_bits=N; threshold=N leaves messages below N bytes
// uncompressed (default 0: all are compressed).  On every connection the peer
// prints "EXT <path> <answer>" ("-" for none), and at its end "RSV1 <path> <n>":
// the number of received messages that were compressed.
// At the end of every WebSocket connection the peer prints "CLOSE <path> <code>":
// the close code the client sent (1006: it dropped the connection without one).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const zlib = require('zlib');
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

const bombs = new Map();  // size -> compressed payload
function bombPayload(size, done) {
  if (bombs.has(size)) return done(bombs.get(size));
  const deflate = zlib.createDeflateRaw({ level: 9 });
  const parts = [];
  deflate.on('data', (chunk) => parts.push(chunk));
  deflate.on('end', () => { bombs.set(size, Buffer.concat(parts)); done(bombs.get(size)); });
  const zeros = Buffer.alloc(1 << 20);
  let left = size;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, zeros.length);
      left -= n;
      if (!deflate.write(n === zeros.length ? zeros : zeros.subarray(0, n))) return deflate.once('drain', pump);
    }
    deflate.end();
  };
  pump();
}

const routes = {
  '/bomb': (ws, req, q) => {
    bombPayload(Number(q.get('size') || 2 ** 30), (payload) => {
      const header = Buffer.alloc(10);
      header[0] = 0xc2;  // FIN, RSV1, binary
      header[1] = 127;
      header.writeBigUInt64BE(BigInt(payload.length), 2);
      ws._socket.write(Buffer.concat([header, payload]));
    });
  },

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
const deflateServers = new Map();  // server-side deflate settings -> server
function serverFor(q) {
  if (q.get('deflate') !== '1') return wss;
  const bits = (name) => (q.has(name) ? Number(q.get(name)) : undefined);
  const options = {
    serverNoContextTakeover: q.get('server_no_context_takeover') === '1',
    clientNoContextTakeover: q.get('client_no_context_takeover') === '1',
    serverMaxWindowBits: bits('server_max_window_bits'),
    clientMaxWindowBits: bits('client_max_window_bits'),
    threshold: Number(q.get('threshold') || 0),
  };
  const key = JSON.stringify(options);
  if (!deflateServers.has(key)) {
    deflateServers.set(key, new WebSocketServer({ noServer: true, perMessageDeflate: options,
                                                  maxPayload: 256 * 1024 * 1024 }));
  }
  return deflateServers.get(key);
}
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
  if (url.pathname === '/answer') {
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    const ext = url.searchParams.get('ext') || '';
    console.log(`EXT ${req.url} ${ext || '-'}`);
    socket.on('error', () => {});
    socket.on('end', () => socket.end());
    socket.on('close', () => { console.log(`RSV1 ${req.url} 0`); console.log(`CLOSE ${req.url} 1006`); });
    return socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                        `Sec-WebSocket-Accept: ${accept}\r\n` +
                        (ext ? `Sec-WebSocket-Extensions: ${ext}\r\n` : '') + '\r\n');
  }
  const server = serverFor(url.searchParams);
  let answer = '-';
  const onHeaders = (headers, request) => {
    if (request !== req) return;
    const line = headers.find((h) => h.toLowerCase().startsWith('sec-websocket-extensions:'));
    if (line) answer = line.slice(line.indexOf(':') + 1).trim();
  };
  server.on('headers', onHeaders);
  server.handleUpgrade(req, socket, head, (ws) => {
    server.off('headers', onHeaders);
    console.log(`EXT ${req.url} ${answer}`);
    let compressed = 0;
    ws.on('message', () => { if (ws._receiver && ws._receiver._compressed) compressed++; });
    ws.on('error', () => {});
    ws.on('close', (code) => { console.log(`RSV1 ${req.url} ${compressed}`); console.log(`CLOSE ${req.url} ${code}`); });
    const route = routes[url.pathname];
    if (route) route(ws, req, url.searchParams);
  });
});

function stop() {
  for (const server of [wss, ...deflateServers.values()]) for (const ws of server.clients) ws.terminate();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.on('error', () => {});
process.stdin.resume();

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
