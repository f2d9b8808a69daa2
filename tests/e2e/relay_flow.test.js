// quorvane-relay's buffer budget end to end: public clients that stall (they
// never read their downloads, or never finish their request heads) may slow
// their own streams and their own addresses, never a request from another
// address to another tunnel, nor the relay's own /healthz. Loopback
// addresses 127.0.0.x stand for the client addresses.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import {
  startRealRelayWithMetrics, scrapeMetrics, startNamedLocalApp, startClient,
} from './harness.js';
import { openRawTunnel, yamuxFrame, TYPE, FLAG } from '../peers/raw_tunnel.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cap = 2 << 20;
// What streams get of it (request heads have the rest).
const streamsCap = cap - Math.floor(cap / 8);
const headTimeoutMs = 2000;

// Waits until check() holds, polling; false once limitMs has passed.
async function eventually(check, limitMs, stepMs = 50) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() >= end) return false;
    await sleep(stepMs);
  }
}

// A connection from `localAddress` that writes `bytes` and then nothing.
// Without `read` it never reads what comes back either (that stays unread
// in the kernel, then in the relay); with it, the reply is kept.
function stalled(port, localAddress, bytes, { read = false } = {}) {
  const sock = connect({ port, host: '127.0.0.1', localAddress });
  const c = { sock, closedAt: null, reply: '' };
  sock.on('error', () => {});
  sock.on('close', () => { c.closedAt = Date.now(); });
  sock.on('connect', () => sock.write(bytes));
  if (read) {
    sock.on('data', (d) => { c.reply += d.toString('latin1'); });
  } else {
    sock.pause();
  }
  return c;
}

// One exchange from `localAddress` that must be answered whole within limitMs.
async function answeredWithin(port, bytes, localAddress, limitMs) {
  const started = Date.now();
  const reply = await new Promise((resolve, reject) => {
    const sock = connect({ port, host: '127.0.0.1', localAddress });
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error(`no answer within ${limitMs} ms`)); }, limitMs);
    sock.on('connect', () => sock.write(bytes));
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('latin1')); });
  });
  return { reply, ms: Date.now() - started };
}

const get = (host, path) => `GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`;

describe('quorvane-relay under its buffer cap', () => {
  let relay; let bigApp; let otherApp; let bigClient; let otherClient;
  const conns = [];

  before(async () => {
    relay = await startRealRelayWithMetrics(['-max-buffered', String(cap), '-head-timeout', `${headTimeoutMs}ms`]);
    bigApp = await startNamedLocalApp('app-big');
    otherApp = await startNamedLocalApp('app-other');
    const start = (app, subdomain) => startClient({
      url: `http://127.0.0.1:${app.info.port}`, server: `http://localhost:${relay.info.port}`, subdomain, name: subdomain,
    });
    bigClient = start(bigApp, 'big');
    otherClient = start(otherApp, 'other');
    await bigClient.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
    await otherClient.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  });

  after(async () => {
    for (const c of conns) c.sock.destroy();
    for (const p of [bigClient, otherClient, bigApp, otherApp, relay]) await p?.stop();
  });

  // Destroys the test's connections and waits until the relay holds
  // nothing; false when it still does after 5 s.
  async function settle() {
    for (const c of conns.splice(0)) c.sock.destroy();
    return eventually(async () => {
      const m = await scrapeMetrics(relay);
      return m.buffered_bytes === 0 && m.public_connections_open === 0;
    }, 5000);
  }

  // Runs a test's body, then lets go of its connections (whatever the
  // outcome, so that the next test starts from an empty relay).
  async function cleanly(body) {
    try {
      await body();
      assert.ok(await settle(), 'the relay still holds buffered bytes or connections after the test');
    } finally {
      await settle();
    }
  }

  // Public clients of tunnel "big" that never read their 100 MB downloads,
  // from `addresses` in turn, until the relay's streams hold their cap.
  async function fillWithStalledReaders(count, addresses) {
    for (let i = 0; i < count; i++) {
      conns.push(stalled(relay.info.port, addresses[i % addresses.length],
        'GET /download?size=100000000 HTTP/1.1\r\nHost: big.localhost\r\n\r\n'));
    }
    let m = {};
    const full = await eventually(async () => {
      m = await scrapeMetrics(relay);
      return m.buffered_bytes >= streamsCap;
    }, 15000);
    assert.ok(full, `the stalled readers never filled the relay's buffers (${m.buffered_bytes} bytes)`);
  }

  test('16 public clients that never read slow neither another tunnel nor /healthz', { timeout: 60000 }, async () => {
    await cleanly(async () => {
      const addresses = Array.from({ length: 16 }, (_, i) => `127.0.0.${10 + i}`);
      await fillWithStalledReaders(16, addresses);
      await sleep(200);  // held over the cap, not just passing it
      const other = await answeredWithin(relay.info.port, get('other.localhost', '/whoami'), '127.0.0.100', 1000);
      assert.match(other.reply, /^HTTP\/1\.1 200 /);
      assert.match(other.reply, /\r\n\r\n[\s\S]*app-other/);
      const health = await answeredWithin(relay.info.port, get('localhost', '/healthz'), '127.0.0.100', 1000);
      assert.match(health.reply, /^HTTP\/1\.1 200 /);
      // The stalled downloads are still there, each bounded by its window.
      const m = await scrapeMetrics(relay);
      assert.equal(m.public_connections_open, 16);
      assert.ok(m.buffered_bytes <= 16 * (512 << 10), `${m.buffered_bytes} bytes held`);
    });
  });

  test('unfinished request heads from many addresses slow only those addresses', { timeout: 60000 }, async () => {
    await cleanly(async () => {
      // 12 addresses with 8 heads each of 60,000 bytes that never end: 5.7 MB
      // of heads, past the relay's whole cap; then a request from another
      // address to another tunnel.
      const pad = 'x'.repeat(60000);
      const heads = [];
      for (let a = 0; a < 12; a++) {
        for (let i = 0; i < 8; i++) {
          const c = stalled(relay.info.port, `127.0.1.${a + 1}`, `GET / HTTP/1.1\r\nHost: big.localhost\r\nX-Pad: ${pad}`,
            { read: true });
          heads.push(c);
          conns.push(c);
        }
      }
      const sentAt = Date.now();
      // Until the relay has taken in what it will of them.
      await sleep(500);
      const other = await answeredWithin(relay.info.port, get('other.localhost', '/whoami'), '127.0.0.100', 1000);
      assert.match(other.reply, /^HTTP\/1\.1 200 /);
      assert.match(other.reply, /\r\n\r\n[\s\S]*app-other/);
      // The unfinished heads get their 408 when their own time is up.
      const timedOut = await eventually(() => heads.every((c) => c.closedAt !== null), headTimeoutMs + 3000);
      assert.ok(timedOut, `${heads.filter((c) => c.closedAt === null).length} heads still open`);
      assert.ok(heads.every((c) => /^HTTP\/1\.1 408 /.test(c.reply)), heads.map((c) => c.reply.slice(0, 20)).join('|'));
      const slowest = Math.max(...heads.map((c) => c.closedAt)) - sentAt;
      assert.ok(slowest < headTimeoutMs + 2000, `the last head was answered after ${slowest} ms`);
    });
  });

  test('a public connection waiting for room ends with its session', { timeout: 60000 }, async () => {
    await cleanly(async () => {
      // A raw tunnel that takes one stream and its first bytes.
      const t = await openRawTunnel({ port: relay.info.port, subdomain: 'gone' });
      let received = 0;
      t.onFrame = (f) => {
        if (f.type === TYPE.windowUpdate && (f.flags & FLAG.syn)) t.send(yamuxFrame(TYPE.windowUpdate, FLAG.ack, f.streamId, 0));
        if (f.type === TYPE.data) received += f.length;
      };
      const head = 'POST /up HTTP/1.1\r\nHost: gone.localhost\r\nContent-Length: 1000\r\n\r\n';
      const up = stalled(relay.info.port, '127.0.0.50', head);
      conns.push(up);
      assert.ok(await eventually(() => received >= head.length, 5000), 'the head never reached the tunnel');
      // The same address then holds the relay over its cap...
      await fillWithStalledReaders(16, ['127.0.0.50']);
      // ...so that the upload's next bytes leave it waiting for room.
      up.sock.write('a');
      assert.ok(await eventually(() => received >= head.length + 1, 5000), 'the byte never reached the tunnel');
      await sleep(200);
      t.destroy();
      await relay.waitForLine(/tunnel "gone" ended after/, { timeoutMs: 5000 });
      const endedAt = Date.now();
      let m = {};
      const closed = await eventually(async () => {
        m = await scrapeMetrics(relay);
        return m.public_connections_open === 16;
      }, 1000, 20);
      assert.ok(closed, `${m.public_connections_open} public connections open ${Date.now() - endedAt} ms after the session ended`);
    });
  });
});
