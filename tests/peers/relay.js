#!/usr/bin/env node
// Development relay for quorvane: the remote end of the tunnel, for tests and
// the demo. Loopback only.
//
// It accepts tunnel clients with WebSocket (ws://, or wss:// with --cert and
// --key) on /connect, answers the first message ("CONNECTED:<name>" or
// "ERROR:<reason>"), then runs a Yamux session (npm @chainsafe/libp2p-yamux)
// in the opening role over the WebSocket, whose binary messages it turns into
// one byte stream. Every TCP connection to the public port is forwarded raw
// over a new Yamux stream to the most recently connected tunnel, both ways,
// with half-closes.
//
// stdout: one JSON line {"port":N,"publicPort":M} once both ports listen.
// stderr: a log line per event.
//
// Options:
//   --host H             listen address (default 127.0.0.1)
//   --port N             tunnel port (default 0: any free port)
//   --public-port N      public port (default 0)
//   --cert F --key F     serve wss:// with this certificate and key
//   --refuse [REASON]    answer every client "ERROR:<REASON>" (default "refused")
//   --grant-then-drop    answer "CONNECTED:<name>", then drop the connection
//                        without a close frame (after --drop-delay ms, default 100)
//   --drop-with-close C  with --grant-then-drop: send a close frame with code C
//   --no-pong            never answer the client's Yamux Pings (its keep-alive fails)
//   --first-message T    send T as the first message instead of CONNECTED:<name>
//   --listen-on-stdin    load, then wait for a line on stdin before listening
//                        (a restart in tests: the new relay is ready at once)
//   --quiet              log only errors
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createTcpServer } from 'node:net';
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { WebSocketServer } from 'ws';
import { yamux } from '@chainsafe/libp2p-yamux';
import { ChunkQueue, componentLogger } from './yamux_io.js';

function parseArgs(argv) {
  const opts = {
    host: '127.0.0.1', port: 0, publicPort: 0, cert: null, key: null,
    refuse: null, grantThenDrop: false, dropDelay: 100, dropWithClose: null,
    noPong: false, firstMessage: null, quiet: false, listenOnStdin: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--host': opts.host = next(); break;
      case '--port': opts.port = Number(next()); break;
      case '--public-port': opts.publicPort = Number(next()); break;
      case '--cert': opts.cert = next(); break;
      case '--key': opts.key = next(); break;
      case '--refuse':
        opts.refuse = (i + 1 < argv.length && !argv[i + 1].startsWith('--')) ? argv[++i] : 'refused';
        break;
      case '--grant-then-drop': opts.grantThenDrop = true; break;
      case '--drop-delay': opts.dropDelay = Number(next()); break;
      case '--drop-with-close': opts.dropWithClose = Number(next()); break;
      case '--no-pong': opts.noPong = true; break;
      case '--first-message': opts.firstMessage = next(); break;
      case '--quiet': opts.quiet = true; break;
      case '--listen-on-stdin': opts.listenOnStdin = true; break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const log = (...args) => { if (!opts.quiet) console.error('relay:', ...args); };
const logError = (...args) => console.error('relay:', ...args);

// Yamux frame header: version(1) type(1) flags(2) stream id(4) length(4).
const typeData = 0, typePing = 2, flagSyn = 1;

// Walks the client's byte stream frame by frame so that single frames can be
// held back (Pings, with --no-pong). dropFrame(type, flags, streamId) sees
// every header. push() returns the bytes to pass on.
class FrameFilter {
  constructor(dropFrame) {
    this.dropFrame = dropFrame;
    this.header = Buffer.alloc(0); // partial header
    this.payloadLeft = 0;          // payload bytes of the current Data frame still to come
    this.dropping = false;         // the current frame is being held back
  }
  push(chunk) {
    const out = [];
    let pos = 0;
    while (pos < chunk.length) {
      if (this.payloadLeft > 0) {
        const n = Math.min(this.payloadLeft, chunk.length - pos);
        if (!this.dropping) out.push(chunk.subarray(pos, pos + n));
        this.payloadLeft -= n;
        pos += n;
        continue;
      }
      const need = 12 - this.header.length;
      const take = Math.min(need, chunk.length - pos);
      this.header = Buffer.concat([this.header, chunk.subarray(pos, pos + take)]);
      pos += take;
      if (this.header.length < 12) break;
      const h = this.header;
      this.header = Buffer.alloc(0);
      const type = h[1], flags = h.readUInt16BE(2), streamId = h.readUInt32BE(4), length = h.readUInt32BE(8);
      this.dropping = this.dropFrame(type, flags, streamId);
      if (!this.dropping) out.push(h);
      if (type === typeData) this.payloadLeft = length;
    }
    return out;
  }
}

const tunnels = new Map(); // name -> tunnel, in order of connection
let nextConnId = 1;

function latestTunnel() {
  let last = null;
  for (const t of tunnels.values()) if (!t.closed) last = t;
  return last;
}

// Like a Yamux opener that respects the peer's accept backlog, the relay keeps
// at most this many streams that the client has not answered yet; further
// public connections wait for a slot.
const maxUnanswered = 256;

function startTunnel(ws, name) {
  const tunnel = {
    name, ws, closed: false, muxer: null,
    unanswered: new Set(), // ids of streams opened and not yet answered by the client
    slotWaiters: [],
    async acquireSlot() {
      while (this.unanswered.size >= maxUnanswered && !this.closed) {
        await new Promise((resolve) => this.slotWaiters.push(resolve));
      }
    },
    answered(id) {
      if (this.unanswered.delete(id)) this.slotWaiters.shift()?.();
    },
  };
  tunnels.set(name, tunnel);
  const input = new ChunkQueue();
  const filter = new FrameFilter((type, flags, streamId) => {
    // Any frame of the client on a stream (ACK, data, FIN or RST) answers it.
    if (streamId !== 0) tunnel.answered(streamId);
    return opts.noPong && type === typePing && (flags & flagSyn) !== 0;
  });

  const factory = yamux({ enableKeepAlive: true })({ logger: componentLogger });
  const muxer = factory.createStreamMuxer({ direction: 'outbound' });
  tunnel.muxer = muxer;

  ws.on('message', (data) => {
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
    for (const piece of filter.push(buf)) input.push(piece);
  });
  const finish = (why) => {
    if (tunnel.closed) return;
    tunnel.closed = true;
    if (tunnels.get(name) === tunnel) tunnels.delete(name);
    log(`tunnel ${name} closed: ${why}`);
    for (const wake of tunnel.slotWaiters.splice(0)) wake();
    input.end();
    try { muxer.abort(new Error(why)); } catch { /* already closed */ }
  };
  ws.on('close', (code, reason) => finish(`websocket closed ${code} ${reason}`));
  ws.on('error', (err) => finish(`websocket error ${err.message}`));

  muxer.sink(input).catch((err) => finish(`yamux input: ${err.message}`));
  (async () => {
    try {
      for await (const chunk of muxer.source) {
        if (ws.readyState !== ws.OPEN) break;
        const bytes = chunk instanceof Uint8Array ? chunk : chunk.subarray();
        if (ws.bufferedAmount > (1 << 20)) {
          // A lot is queued: wait until this message has left, so memory stays bounded.
          await new Promise((resolve, reject) => ws.send(bytes, { binary: true }, (err) => err ? reject(err) : resolve()));
        } else {
          ws.send(bytes, { binary: true }, (err) => { if (err) finish(`websocket send: ${err.message}`); });
        }
      }
    } catch (err) {
      finish(`yamux output: ${err.message}`);
    }
  })();
  log(`tunnel ${name} connected`);
  return tunnel;
}

// The data of a socket as an async iterable that ends at the peer's FIN and
// leaves the socket's sending side open (unlike iterating the socket itself,
// which destroys it at the end). Reading pauses while a chunk waits.
function socketChunks(sock) {
  const queue = [];
  let ended = false, wake = null;
  const notify = () => { const w = wake; wake = null; if (w) w(); };
  sock.on('data', (chunk) => { queue.push(chunk); sock.pause(); notify(); });
  sock.on('end', () => { ended = true; notify(); });
  sock.on('close', () => { ended = true; notify(); });
  return (async function* () {
    for (;;) {
      if (queue.length > 0) { yield queue.shift(); continue; }
      if (ended) return;
      sock.resume();
      await new Promise((resolve) => { wake = resolve; });
    }
  })();
}

async function forwardPublic(sock) {
  const id = nextConnId++;
  sock.setNoDelay(true);
  const tunnel = latestTunnel();
  if (!tunnel) {
    log(`public #${id}: no tunnel`);
    sock.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 10\r\n\r\nno tunnel\n');
    return;
  }
  let stream;
  try {
    await tunnel.acquireSlot();
    if (tunnel.closed) throw new Error('tunnel closed');
    stream = tunnel.muxer.newStream();
    tunnel.unanswered.add(Number(stream.id));
  } catch (err) {
    log(`public #${id}: cannot open stream: ${err.message}`);
    sock.destroy();
    return;
  }
  log(`public #${id} -> tunnel ${tunnel.name} stream ${stream.id}`);
  sock.on('error', (err) => {
    log(`public #${id}: ${err.message}`);
    stream.abort(err);
  });
  // Public client -> stream; the end of its data becomes the stream's FIN.
  stream.sink(socketChunks(sock)).catch((err) => log(`public #${id} upstream: ${err.message}`));
  // Stream -> public client; the stream's end becomes the socket's half-close.
  try {
    for await (const chunk of stream.source) {
      const bytes = chunk instanceof Uint8Array ? chunk : chunk.subarray();
      if (!sock.write(bytes)) await Promise.race([once(sock, 'drain'), once(sock, 'close')]);
      if (sock.destroyed) break;
    }
    sock.end();
  } catch (err) {
    log(`public #${id} downstream: ${err.message}`);
    sock.destroy();
  }
}

function handleClient(ws, req) {
  const url = new URL(req.url, 'http://relay');
  const wanted = url.searchParams.get('subdomain') ?? '';
  log(`client from ${req.socket.remoteAddress} asks for "${wanted}" (${req.url})`);
  if (opts.refuse !== null) {
    ws.send(`ERROR:${opts.refuse}`);
    return;
  }
  if (wanted !== '' && tunnels.has(wanted)) {
    ws.send('ERROR:subdomain in use');
    return;
  }
  const name = wanted !== '' ? wanted : `t${randomBytes(4).toString('hex')}`;
  ws.send(opts.firstMessage ?? `CONNECTED:${name}`);
  if (opts.grantThenDrop) {
    setTimeout(() => {
      if (opts.dropWithClose !== null) {
        log(`closing ${name} with code ${opts.dropWithClose}`);
        ws.close(opts.dropWithClose, 'bye');
      } else {
        log(`dropping ${name}`);
        ws.terminate();
      }
    }, opts.dropDelay);
    return;
  }
  startTunnel(ws, name);
}

async function main() {
  const httpServer = opts.cert
    ? createHttpsServer({ cert: readFileSync(opts.cert), key: readFileSync(opts.key) })
    : createHttpServer();
  httpServer.on('request', (req, res) => {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not a tunnel endpoint\n');
  });
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
  httpServer.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url, 'http://relay').pathname;
    if (path !== '/connect') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    socket.setNoDelay(true);
    wss.handleUpgrade(req, socket, head, (ws) => handleClient(ws, req));
  });
  httpServer.on('tlsClientError', (err) => log(`tls: ${err.message}`));

  const publicServer = createTcpServer({ allowHalfOpen: true }, (sock) => {
    forwardPublic(sock).catch((err) => { logError(`public: ${err.message}`); sock.destroy(); });
  });

  if (opts.listenOnStdin) {
    logError('loaded; listening after a line on stdin');
    await new Promise((resolve) => {
      let text = '';
      process.stdin.setEncoding('utf8');
      process.stdin.on('data', (d) => { text += d; if (text.includes('\n')) resolve(); });
      process.stdin.on('end', resolve);
    });
    process.stdin.pause();
  }
  httpServer.listen(opts.port, opts.host);
  publicServer.listen(opts.publicPort, opts.host);
  await Promise.all([once(httpServer, 'listening'), once(publicServer, 'listening')]);
  process.stdout.write(JSON.stringify({
    port: httpServer.address().port,
    publicPort: publicServer.address().port,
  }) + '\n');
  log(`listening: tunnel ${opts.cert ? 'wss' : 'ws'}://${opts.host}:${httpServer.address().port}/connect,` +
      ` public ${opts.host}:${publicServer.address().port}`);
}

main().catch((err) => { logError(err.stack ?? String(err)); process.exit(1); });
