// quorvane-relay against tunnel clients that misbehave on purpose (a raw
// WebSocket and Yamux client written by hand, tests/peers/raw_tunnel.js):
// what they do must neither flood the relay's log nor keep public
// connections open once their session has ended.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { startRealRelay } from './harness.js';
import { openRawTunnel, yamuxFrame, TYPE, FLAG } from '../peers/raw_tunnel.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One raw exchange on a new connection: the whole reply once the relay closes.
function raw(port, bytes, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = connect({ port, host: '127.0.0.1' });
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no end of reply')); }, timeoutMs);
    sock.on('connect', () => sock.write(bytes));
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('latin1')); });
  });
}

async function startRelayWithMetrics(args = []) {
  const relay = await startRealRelay([...args, '-metrics', '127.0.0.1:0']);
  const i = await relay.waitForLine(/metrics on http:\/\/127\.0\.0\.1:\d+\/metrics/);
  relay.metricsPort = Number(/127\.0\.0\.1:(\d+)\/metrics/.exec(relay.lines[i])[1]);
  return relay;
}

// The metrics page parsed: { 'name{labels}': value }.
async function scrape(relay) {
  const reply = await raw(relay.metricsPort, 'GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n');
  const out = {};
  for (const line of reply.slice(reply.indexOf('\r\n\r\n') + 4).split('\n')) {
    const m = /^quorvane_relay_([a-z_]+(?:\{[^}]*\})?) (\d+)$/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

// Waits until check() holds, polling; false once limitMs has passed.
async function eventually(check, limitMs, stepMs = 100) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() >= end) return false;
    await sleep(stepMs);
  }
}

describe('a vanished hostile tunnel', () => {
  test('takes all its public connections with it, and their buffered bytes', { timeout: 90000 }, async () => {
    const relay = await startRelayWithMetrics(['-idle-timeout', '5s']);
    const conns = [];
    try {
      const t = await openRawTunnel({ port: relay.info.port, subdomain: 'hostile' });
      // The first 256 streams are acknowledged, then nothing is read again.
      let acked = 0;
      t.onFrame = (f) => {
        if (f.type !== TYPE.windowUpdate || !(f.flags & FLAG.syn) || acked >= 256) return;
        t.send(yamuxFrame(TYPE.windowUpdate, FLAG.ack, f.streamId, 0));
        if (++acked === 256) t.stopReading();
      };
      const body = Buffer.alloc(1 << 20, 'x');
      const head = `POST /upload HTTP/1.1\r\nHost: hostile.localhost\r\nContent-Length: ${body.length}\r\n\r\n`;
      for (let i = 0; i < 300; i++) {
        const c = { closedAt: null };
        c.sock = connect({ port: relay.info.port, host: '127.0.0.1' });
        c.sock.on('connect', () => { c.sock.write(head); c.sock.write(body); });
        c.sock.on('data', () => {});
        c.sock.on('error', () => {});
        c.sock.on('close', () => { c.closedAt = Date.now(); });
        conns.push(c);
      }
      assert.ok(await eventually(() => acked === 256, 20000), `only ${acked} streams were opened`);
      await sleep(4000);
      const open = conns.filter((c) => c.closedAt === null).length;
      assert.ok(open > 0, 'the public connections should still be open while the tunnel stalls');
      t.destroy();
      const endedAt = Date.now();
      await relay.waitForLine(/tunnel "hostile" ended after/, { timeoutMs: 5000 });

      const allClosed = await eventually(() => conns.every((c) => c.closedAt !== null), 3000);
      const left = conns.filter((c) => c.closedAt === null).length;
      assert.ok(allClosed, `${left} of ${open} public connections still open 3 s after the tunnel ended`);
      const slowest = Math.max(...conns.map((c) => c.closedAt)) - endedAt;
      assert.ok(slowest < 3000, `the last public connection closed ${slowest} ms after the tunnel ended`);
      let m = {};
      const drained = await eventually(async () => {
        m = await scrape(relay);
        return m.buffered_bytes === 0 && m.public_connections_open === 0 && m.streams_open === 0;
      }, 3000);
      assert.ok(drained, `after the end: ${JSON.stringify({ buffered: m.buffered_bytes,
        open: m.public_connections_open, streams: m.streams_open })}`);
    } finally {
      for (const c of conns) c.sock.destroy();
      await relay.stop();
    }
  });
});
