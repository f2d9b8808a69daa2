// quorvane-relay against tunnel clients that misbehave on purpose (a raw
// WebSocket and Yamux client written by hand, tests/peers/raw_tunnel.js) and
// public clients that cut their downloads: what they do must neither write
// the relay's log once per frame nor keep public connections open once their
// session has ended.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import {
  startRealRelayWithMetrics, scrapeMetrics, startNamedLocalApp, startClient,
} from './harness.js';
import { openRawTunnel, yamuxFrame, TYPE, FLAG } from '../peers/raw_tunnel.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    const relay = await startRealRelayWithMetrics(['-idle-timeout', '5s']);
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
        m = await scrapeMetrics(relay);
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

// The relay's log lines about a tunnel's Yamux session.
const yamuxLines = (relay) => relay.messages().filter((m) => /yamux/.test(m));

describe('the network does not write the relay\'s log', () => {
  test('frames for streams never opened and streams the client opens: counted, a line each per minute',
    { timeout: 60000 }, async () => {
      const relay = await startRealRelayWithMetrics();
      try {
        const t = await openRawTunnel({ port: relay.info.port, subdomain: 'noisy' });
        const frames = [];
        for (let i = 0; i < 1000; i++) frames.push(yamuxFrame(TYPE.data, 0, 1001, Buffer.from('abc')));
        for (let id = 2; id <= 2000; id += 2) frames.push(yamuxFrame(TYPE.windowUpdate, FLAG.syn, id, 0));
        frames.push(yamuxFrame(TYPE.windowUpdate, FLAG.rst, 3001, 0), yamuxFrame(TYPE.windowUpdate, 0, 3003, 100));
        t.send(Buffer.concat(frames));
        let resets = 0;
        t.onFrame = (f) => { if (f.flags & FLAG.rst) resets++; };
        let m = {};
        const counted = await eventually(async () => {
          m = await scrapeMetrics(relay);
          return m['yamux_events_total{cause="unknown_stream"}'] === 1002
            && m['yamux_events_total{cause="refused_stream"}'] === 1000;
        }, 20000);
        assert.ok(counted, JSON.stringify(m));
        assert.ok(await eventually(() => resets === 1000, 5000), `${resets} streams refused with RST`);
        // One line per event while the session goes on.
        assert.deepEqual(yamuxLines(relay), [
          'tunnel "noisy": yamux: 3 bytes of data for stream 1001, which was never opened, dropped',
          'tunnel "noisy": yamux: the client opened stream 2, refused (streams are opened by the relay)',
        ], relay.log());
        t.destroy();
        await relay.waitForLine(/tunnel "noisy" ended after/, { timeoutMs: 5000 });
        await relay.waitForLine(/tunnel "noisy": yamux events not logged/, { timeoutMs: 5000 });
        assert.equal(yamuxLines(relay)[2],
          'tunnel "noisy": yamux events not logged before the session ended: 1001 unknown_stream, 999 refused_stream');
        assert.equal(yamuxLines(relay).length, 3, relay.log());
      } finally {
        await relay.stop();
      }
    });

  test('five downloads cut short by their public clients', { timeout: 60000 }, async () => {
    const relay = await startRealRelayWithMetrics();
    const app = await startNamedLocalApp('app-cut');
    const client = startClient({
      url: `http://127.0.0.1:${app.info.port}`, server: `http://localhost:${relay.info.port}`, subdomain: 'cut',
    });
    try {
      await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
      for (let i = 0; i < 5; i++) {
        // The first bytes of a 100 MB download, then the connection is cut.
        await new Promise((resolve) => {
          const sock = connect({ port: relay.info.port, host: '127.0.0.1' });
          const timer = setTimeout(() => sock.destroy(), 10000);
          sock.on('connect', () => sock.write('GET /download?size=100000000 HTTP/1.1\r\nHost: cut.localhost\r\n\r\n'));
          sock.once('data', () => sock.resetAndDestroy());
          sock.on('error', () => {});
          sock.on('close', () => { clearTimeout(timer); resolve(); });
        });
      }
      await sleep(500);
      const m = await scrapeMetrics(relay);
      assert.ok(m['yamux_events_total{cause="late_frame"}'] > 0, JSON.stringify(m));
      const lines = yamuxLines(relay);
      assert.equal(lines.length, 1, relay.log());
      assert.match(lines[0], /^tunnel "cut": yamux: \d+ bytes of data for stream \d+, which has ended here, dropped$/);
      assert.equal(client.count(/yamux/), 0, client.log());
    } finally {
      await client.stop();
      await app.stop();
      await relay.stop();
    }
  });
});
