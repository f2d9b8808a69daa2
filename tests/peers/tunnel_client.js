#!/usr/bin/env node
// A tunnel client peer for tests: the other end of a relay, built from npm ws
// and @chainsafe/libp2p-yamux, independent of the C++ client.
//
// For each tunnel it opens a WebSocket to <server>/connect?subdomain=<name>,
// reads the relay's first message (a text message, "CONNECTED:<name>" or
// "ERROR:<reason>"), then runs one Yamux session over the WebSocket's binary
// messages (read as one byte stream) in the accepting role: the relay opens
// the streams, this side accepts them. Every stream is one public connection:
// it is connected by TCP to the local application and the bytes are copied
// both ways. The stream's FIN becomes a write shutdown of the local socket,
// the local application's EOF becomes the stream's FIN, and a reset on one
// side destroys the other. Yamux Pings are answered by the library.
//
// Command line:
//   node tunnel_client.js --server ws://127.0.0.1:PORT --subdomain NAME
//                         --local 127.0.0.1:PORT [--sessions N] [--quiet]
// With --sessions N > 1 it asks for NAME-1 .. NAME-N (random names from the
// relay when NAME is empty). --server also takes http:// and https:// (the
// WebSocket schemes are used for them).
//
// stdout: "CONNECTED <name>" per tunnel once granted; "ERROR <reason>" and
// exit status 1 when one is refused. stderr: a log line per event. The
// program exits on SIGINT/SIGTERM (status 0) or once every tunnel has ended
// (status 1).
//
// From a test: startTunnelClient({server, subdomain, local}) resolves with
// {name, close(), ended} once granted, or rejects (err.refused: the reason).
import { connect as tcpConnect } from 'node:net';
import { once } from 'node:events';
import { realpathSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { yamux } from '@chainsafe/libp2p-yamux';
import { ChunkQueue, componentLogger } from './yamux_io.js';


const defaultLog = (...args) => console.error('tunnel-client:', ...args);

// The data of a socket as an async iterable that ends at the peer's FIN and
// leaves the socket's sending side open. Reading pauses while a chunk waits.
// It throws if the socket fails (a reset), so that the stream is reset too.
function socketChunks(sock) {
  const queue = [];
  let ended = false, failure = null, wake = null;
  const notify = () => { const w = wake; wake = null; if (w) w(); };
  sock.on('data', (chunk) => { queue.push(chunk); sock.pause(); notify(); });
  sock.on('end', () => { ended = true; notify(); });
  sock.on('error', (err) => { failure = err; notify(); });
  sock.on('close', () => {
    // Closed without its EOF and without an error: destroyed on our side.
    if (!ended && !failure) failure = new Error('local connection closed');
    notify();
  });
  return (async function* () {
    for (;;) {
      if (queue.length > 0) { yield queue.shift(); continue; }
      if (failure) throw failure;
      if (ended) return;
      sock.resume();
      await new Promise((resolve) => { wake = resolve; });
    }
  })();
}

// "host:port", "[v6]:port" or a URL with a host and port.
export function parseHostPort(text) {
  const m = /^(?:[a-z]+:\/\/)?(\[[^\]]+\]|[^:/\[\]]+):(\d+)\/?$/i.exec(text);
  if (!m) throw new Error(`bad address "${text}" (host:port expected)`);
  const host = m[1].startsWith('[') ? m[1].slice(1, -1) : m[1];
  const port = Number(m[2]);
  if (port < 1 || port > 65535) throw new Error(`bad port in "${text}"`);
  return { host, port };
}

// The WebSocket URL of the relay's tunnel endpoint for a name; the server
// URL's own query (a token=...) is kept.
export function connectUrl(server, subdomain) {
  const u = new URL(server);
  if (u.protocol === 'http:') u.protocol = 'ws:';
  else if (u.protocol === 'https:') u.protocol = 'wss:';
  else if (u.protocol !== 'ws:' && u.protocol !== 'wss:') throw new Error(`bad server URL "${server}"`);
  const base = u.pathname.replace(/\/+$/, '');
  u.searchParams.set('subdomain', subdomain ?? '');
  return `${u.protocol}//${u.host}${base}/connect${u.search}`;
}

// Copies one accepted stream to a new TCP connection to the local application
// and back.
function serveStream(stream, local, log, sockets) {
  const id = `stream ${stream.id}`;
  const sock = tcpConnect({ host: local.host, port: local.port, allowHalfOpen: true });
  sockets.add(sock);
  sock.setNoDelay(true);
  let failed = false;
  const fail = (why, err) => {
    if (failed) return;
    failed = true;
    log(`${id}: ${why}: ${err.message}`);
    // A reset is passed on as a reset (RST), not as an ordinary close.
    if (sock.destroyed || sock.connecting) sock.destroy();
    else sock.resetAndDestroy();
    stream.abort(err);
  };
  sock.on('close', () => sockets.delete(sock));
  sock.on('error', (err) => fail('local connection', err));
  sock.once('connect', () => {
    // Local application -> stream; its EOF becomes the stream's FIN.
    stream.sink(socketChunks(sock)).catch((err) => fail('to the stream', err));
  });
  // Stream -> local application; the stream's FIN becomes a write shutdown.
  (async () => {
    try {
      for await (const chunk of stream.source) {
        if (sock.destroyed) return;
        const bytes = chunk instanceof Uint8Array ? chunk : chunk.subarray();
        if (!sock.write(bytes)) await Promise.race([once(sock, 'drain'), once(sock, 'close')]);
      }
      if (!sock.destroyed) sock.end();
    } catch (err) {
      fail('from the stream', err);
    }
  })();
}

// Opens one tunnel. Resolves with {name, close(), ended} once the relay has
// granted it; `ended` resolves with a text saying why the session ended.
// Rejects when the relay refuses (err.refused holds the reason) or the
// connection fails before the first message.
export function startTunnelClient({ server, subdomain = '', local, log = defaultLog, timeoutMs = 10000 }) {
  const localAddr = typeof local === 'string' ? parseHostPort(local) : local;
  const url = connectUrl(server, subdomain);
  const ws = new WebSocket(url, { perMessageDeflate: false, handshakeTimeout: timeoutMs });
  const sockets = new Set();
  const input = new ChunkQueue();
  let muxer = null, name = null, closing = false, endedWhy = null;
  let resolveEnded;
  const ended = new Promise((resolve) => { resolveEnded = resolve; });

  const finish = (why) => {
    if (endedWhy !== null) return;
    endedWhy = why;
    input.end();
    if (muxer) { try { muxer.abort(new Error(why)); } catch { /* already closed */ } }
    for (const s of sockets) s.destroy();
    if (name !== null && !closing) log(`tunnel ${name} ended: ${why}`);
    resolveEnded(why);
  };

  const startSession = () => {
    const factory = yamux({ maxInboundStreams: 1 << 16 })({ logger: componentLogger });
    muxer = factory.createStreamMuxer({
      direction: 'inbound',
      onIncomingStream: (stream) => serveStream(stream, localAddr, log, sockets),
    });
    muxer.sink(input).catch((err) => finish(`yamux input: ${err.message}`));
    (async () => {
      try {
        for await (const chunk of muxer.source) {
          if (ws.readyState !== WebSocket.OPEN) break;
          const bytes = chunk instanceof Uint8Array ? chunk : chunk.subarray();
          if (ws.bufferedAmount > (1 << 20)) {
            // A lot is queued: wait until this message has left, so memory stays bounded.
            await new Promise((resolve, reject) => ws.send(bytes, { binary: true }, (err) => (err ? reject(err) : resolve())));
          } else {
            ws.send(bytes, { binary: true }, (err) => { if (err) finish(`websocket send: ${err.message}`); });
          }
        }
      } catch (err) {
        finish(`yamux output: ${err.message}`);
      }
    })();
  };

  const close = async (waitMs = 2000) => {
    closing = true;
    finish('closed');
    if (ws.readyState === WebSocket.CLOSED) return;
    if (ws.readyState === WebSocket.OPEN) ws.close(1000);
    else ws.terminate();
    const timer = setTimeout(() => ws.terminate(), waitMs);
    await once(ws, 'close').catch(() => {});
    clearTimeout(timer);
  };

  return new Promise((resolve, reject) => {
    let settled = false;
    const refuse = (err) => {
      if (settled) return;
      settled = true;
      finish(err.message);
      if (ws.readyState === WebSocket.OPEN) ws.close(1000);
      else if (ws.readyState === WebSocket.CONNECTING) ws.terminate();
      reject(err);
    };
    const timer = setTimeout(() => refuse(new Error(`no answer from ${url} within ${timeoutMs} ms`)), timeoutMs);

    ws.on('message', (data, isBinary) => {
      const bytes = Buffer.isBuffer(data) ? data : Buffer.concat([].concat(data).map((d) => Buffer.from(d)));
      if (name !== null) {
        if (isBinary) input.push(bytes);
        else finish('text message inside the session');
        return;
      }
      if (settled) return;
      clearTimeout(timer);
      const text = bytes.toString('utf8');
      if (isBinary) { refuse(new Error('first message is binary')); return; }
      if (text.startsWith('ERROR:')) {
        const err = new Error(`refused: ${text.slice(6)}`);
        err.refused = text.slice(6);
        refuse(err);
        return;
      }
      if (!text.startsWith('CONNECTED:')) { refuse(new Error(`unexpected first message "${text}"`)); return; }
      settled = true;
      name = text.slice(10);
      startSession();
      log(`tunnel ${name} granted by ${url}`);
      resolve({ name, close, ended });
    });
    ws.on('error', (err) => {
      clearTimeout(timer);
      if (name === null) refuse(err);
      else finish(`websocket error: ${err.message}`);
    });
    ws.on('close', (code, reason) => {
      clearTimeout(timer);
      const why = `websocket closed ${code}${reason.length ? ` ${reason}` : ''}`;
      if (name === null) refuse(new Error(`${why} before the first message`));
      else finish(why);
    });
  });
}

// Opens `sessions` tunnels one after another: NAME-1 .. NAME-N (or random
// names when NAME is empty); one tunnel asks for NAME itself.
export async function startTunnelClients({ sessions = 1, subdomain = '', ...rest }) {
  const tunnels = [];
  try {
    for (let i = 1; i <= sessions; i++) {
      const asked = sessions > 1 && subdomain !== '' ? `${subdomain}-${i}` : subdomain;
      tunnels.push(await startTunnelClient({ ...rest, subdomain: asked }));
    }
  } catch (err) {
    await Promise.all(tunnels.map((t) => t.close()));
    throw err;
  }
  return tunnels;
}

function parseArgs(argv) {
  const opts = { server: null, subdomain: '', local: null, sessions: 1, quiet: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--server': opts.server = next(); break;
      case '--subdomain': opts.subdomain = next(); break;
      case '--local': opts.local = next(); break;
      case '--sessions': opts.sessions = Number(next()); break;
      case '--quiet': opts.quiet = true; break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (!opts.server) throw new Error('--server is required');
  if (!opts.local) throw new Error('--local is required');
  if (!Number.isInteger(opts.sessions) || opts.sessions < 1) throw new Error('--sessions must be a positive integer');
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
    parseHostPort(opts.local);
  } catch (err) {
    console.error(`tunnel-client: ${err.message}`);
    process.exit(2);
  }
  const log = opts.quiet ? () => {} : defaultLog;
  const tunnels = [];
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await Promise.all(tunnels.map((t) => t.close()));
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  for (let i = 1; i <= opts.sessions; i++) {
    const asked = opts.sessions > 1 && opts.subdomain !== '' ? `${opts.subdomain}-${i}` : opts.subdomain;
    try {
      const t = await startTunnelClient({ server: opts.server, subdomain: asked, local: opts.local, log });
      tunnels.push(t);
      process.stdout.write(`CONNECTED ${t.name}\n`);
    } catch (err) {
      if (err.refused !== undefined) process.stdout.write(`ERROR ${err.refused}\n`);
      console.error(`tunnel-client: ${err.message}`);
      await Promise.all(tunnels.map((t) => t.close()));
      process.exit(1);
    }
  }
  await Promise.all(tunnels.map((t) => t.ended));
  if (stopping) return; // stop() exits
  defaultLog('every tunnel has ended');
  process.exit(1);
}

const isMain = (() => {
  try {
    return process.argv[1] !== undefined && realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
})();
if (isMain) main();
