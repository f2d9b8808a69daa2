#!/usr/bin/env node
// WebSocket test server for quorvane's client tests (npm ws). Loopback only.
//
// stdout: the listening port on one line. stderr: errors.
//
// Options:
//   --cert F --key F   serve wss:// with this certificate and key
//   --deflate          use permessage-deflate without context takeover on
//                      every connection, compressing every message. The
//                      client never offers the extension, so the server acts
//                      as if it had.
//
// Every binary message is echoed back. Text messages are commands:
//   "send:N"          a binary message of N pattern bytes
//   "fragments:N:P"   a binary message of N pattern bytes in two fragments,
//                     with a ping carrying P in between
//   "close:C:R"       a close frame with code C and reason R
//   "sink"            from now on binary messages are only counted
//   "stats"           a text message: JSON {bytesRead, received, pongs}
//   anything else     echoed as text
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const deflate = args.includes('--deflate');
const cert = opt('--cert');
const key = opt('--key');

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 12)) & 0xff;
  return b;
}

const server = cert
  ? createHttpsServer({ cert: readFileSync(cert), key: readFileSync(key) })
  : createHttpServer();
server.on('tlsClientError', () => {});
const wss = new WebSocketServer({
  noServer: true,
  maxPayload: 0,
  perMessageDeflate: deflate
    ? { serverNoContextTakeover: true, clientNoContextTakeover: true, threshold: 0 }
    : false,
});

server.on('upgrade', (req, socket, head) => {
  if (deflate) {
    req.headers['sec-websocket-extensions'] =
      'permessage-deflate; client_no_context_takeover; server_no_context_takeover';
  }
  socket.on('error', () => {});
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws, req.socket));
});

function serve(ws, socket) {
  let pongs = [];
  let sink = false;
  let received = 0;
  ws.on('pong', (data) => pongs.push(data.toString()));
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      received += data.length;
      if (!sink) ws.send(data, { binary: true });
      return;
    }
    const text = data.toString();
    const [cmd, a, ...rest] = text.split(':');
    if (cmd === 'send') {
      ws.send(pattern(Number(a)), { binary: true });
    } else if (cmd === 'fragments') {
      const all = pattern(Number(a));
      const half = all.length >> 1;
      ws.send(all.subarray(0, half), { binary: true, fin: false });
      ws.ping(rest.join(':'));
      ws.send(all.subarray(half), { binary: true, fin: true });
    } else if (cmd === 'close') {
      ws.close(Number(a), rest.join(':'));
    } else if (cmd === 'sink') {
      sink = true;
    } else if (cmd === 'stats') {
      ws.send(JSON.stringify({ bytesRead: socket.bytesRead, received, pongs }));
    } else {
      ws.send(text);
    }
  });
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
