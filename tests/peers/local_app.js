#!/usr/bin/env node
// A small local web application for the end-to-end tests and the demo: the
// service that the tunnel makes reachable. Plain node:http on loopback.
//
//   GET  /                 a short greeting
//   ANY  /inspect          JSON: method, url, httpVersion, raw headers, body length and SHA-256
//   POST /echo             the request body back (Content-Length kept, else chunked)
//   GET  /sse?n=N&ms=M     text/event-stream: N events, one every M ms
//   GET  /sse?n=N&step=K   the same, each event sent only when released by
//   GET  /sse-next?key=K   (answers "released" or "nothing waits")
//   GET  /download?size=N  N bytes of the test pattern (tests/peers/pattern.js)
//   GET  /slow?ms=M        a reply after M ms
//   GET  /ws               WebSocket upgrade; echoes every message
//   GET  /hangup           closes the connection without a reply
//   GET  /whoami           the --name given ("local-app" by default)
//   GET  /close-delimited  an HTTP/1.0 reply without a length, ended by the close
//
// stdout: one JSON line {"port":N} once listening. stderr: one line per request
// unless --quiet. Options: --host H (127.0.0.1), --port N (0: any free port), --quiet,
// --name N.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { WebSocketServer } from 'ws';
import { patternChunks } from './pattern.js';

const opts = { host: '127.0.0.1', port: 0, quiet: false, name: 'local-app' };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--host') opts.host = process.argv[++i];
  else if (a === '--port') opts.port = Number(process.argv[++i]);
  else if (a === '--quiet') opts.quiet = true;
  else if (a === '--name') opts.name = process.argv[++i];
  else { console.error(`local-app: unknown option ${a}`); process.exit(2); }
}
const log = (...args) => { if (!opts.quiet) console.error('local-app:', ...args); };

function intParam(url, name, fallback, max) {
  const v = Number(url.searchParams.get(name) ?? fallback);
  if (!Number.isInteger(v) || v < 0) return fallback;
  return Math.min(v, max);
}

async function readBody(req) {
  const h = createHash('sha256');
  let length = 0;
  for await (const chunk of req) { h.update(chunk); length += chunk.length; }
  return { length, sha256: h.digest('hex') };
}

async function writeAll(res, chunks) {
  for (const chunk of chunks) {
    if (res.destroyed) return;
    if (!res.write(chunk)) await Promise.race([once(res, 'drain'), once(res, 'close')]);
  }
  res.end();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Stepped event streams: key -> the release of the event waiting for its turn.
const sseSteps = new Map();

async function handle(req, res) {
  const url = new URL(req.url, 'http://local');
  log(`${req.method} ${req.url} HTTP/${req.httpVersion}`);
  switch (url.pathname) {
    case '/': {
      req.resume();
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('hello from the local app\n');
      return;
    }
    case '/inspect': {
      const body = await readBody(req);
      const reply = JSON.stringify({
        method: req.method, url: req.url, httpVersion: req.httpVersion,
        rawHeaders: req.rawHeaders, bodyLength: body.length, bodySha256: body.sha256,
      });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(reply);
      return;
    }
    case '/echo': {
      const headers = { 'Content-Type': req.headers['content-type'] ?? 'application/octet-stream' };
      if (req.headers['content-length'] !== undefined) headers['Content-Length'] = req.headers['content-length'];
      res.writeHead(200, headers);
      for await (const chunk of req) {
        if (!res.write(chunk)) await Promise.race([once(res, 'drain'), once(res, 'close')]);
      }
      res.end();
      return;
    }
    case '/sse': {
      req.resume();
      const n = intParam(url, 'n', 5, 1000);
      const ms = intParam(url, 'ms', 200, 10000);
      const step = url.searchParams.get('step');
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.flushHeaders();
      for (let i = 1; i <= n && !res.destroyed; i++) {
        if (step) {
          await new Promise((resolve) => { sseSteps.set(step, resolve); res.once('close', resolve); });
          sseSteps.delete(step);
        } else {
          await sleep(ms);
        }
        res.write(`id: ${i}\ndata: event ${i} at ${Date.now()}\n\n`);
      }
      res.end();
      return;
    }
    case '/sse-next': {
      req.resume();
      const release = sseSteps.get(url.searchParams.get('key'));
      sseSteps.delete(url.searchParams.get('key'));
      if (release) release();
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(release ? 'released\n' : 'nothing waits\n');
      return;
    }
    case '/download': {
      req.resume();
      const size = intParam(url, 'size', 1024, 4 * 1024 * 1024 * 1024);
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(size) });
      await writeAll(res, patternChunks(size));
      return;
    }
    case '/slow': {
      req.resume();
      await sleep(intParam(url, 'ms', 1000, 60000));
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('slow reply\n');
      return;
    }
    case '/whoami': {
      req.resume();
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(`${opts.name}\n`);
      return;
    }
    case '/close-delimited': {
      req.resume();
      const socket = res.socket;
      res.detachSocket?.(socket);
      socket.end('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthe body ends with the connection\n');
      return;
    }
    case '/hangup': {
      req.socket.destroy();
      return;
    }
    default: {
      req.resume();
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
    }
  }
}

const server = createServer((req, res) => {
  handle(req, res).catch((err) => {
    log(`error: ${err.message}`);
    res.destroy();
  });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  if (new URL(req.url, 'http://local').pathname !== '/ws') {
    socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  log(`upgrade ${req.url}`);
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => ws.terminate());
  });
});

server.listen(opts.port, opts.host);
await once(server, 'listening');
process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
log(`listening on http://${opts.host}:${server.address().port}`);
