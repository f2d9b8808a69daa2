// quorvane-relay's limits and metrics end to end: each limit triggers,
// answers as it says and recovers; its log line appears once, not per
// request; a scrape of -metrics matches what the test did; memory,
// descriptors and the per-address table stay flat under a flood.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { readFileSync, readdirSync } from 'node:fs';
import { startRealRelay, startNamedLocalApp, startClient } from './harness.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One raw exchange on a new connection (from `localAddress` if given):
// resolves with the whole reply as text once the relay closes.
function raw(port, bytes, { localAddress, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = connect({ port, host: '127.0.0.1', localAddress });
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no end of reply')); }, timeoutMs);
    sock.on('connect', () => { if (bytes) sock.write(bytes); });
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('latin1')); });
  });
}

const status = (reply) => Number(/^HTTP\/1\.[01] (\d{3}) /.exec(reply)?.[1] ?? 0);

// The metrics page parsed: { 'name{labels}': value }.
async function scrape(relay) {
  const reply = await raw(relay.metricsPort, 'GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n');
  assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(reply, /\r\nContent-Type: text\/plain; version=0\.0\.4; charset=utf-8\r\n/);
  const out = {};
  for (const line of reply.slice(reply.indexOf('\r\n\r\n') + 4).split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = /^([a-z_]+(?:\{[^}]*\})?) (\d+)$/.exec(line);
    assert.ok(m, `a sample line: ${line}`);
    out[m[1]] = Number(m[2]);
  }
  return out;
}

async function startRelayWithMetrics(args) {
  const relay = await startRealRelay([...args, '-metrics', '127.0.0.1:0']);
  const i = await relay.waitForLine(/metrics on http:\/\/127\.0\.0\.1:\d+\/metrics/);
  relay.metricsPort = Number(/127\.0\.0\.1:(\d+)\/metrics/.exec(relay.lines[i])[1]);
  return relay;
}

function startTunnelClient(relay, app, subdomain, name) {
  return startClient({
    url: `http://127.0.0.1:${app.info.port}`, server: `http://localhost:${relay.info.port}`, subdomain, name,
  });
}

describe('quorvane-relay limits', () => {
  let relay; let app; let client;
  const get = (path, host = 'lim.localhost') => raw(relay.info.port, `GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);

  before(async () => {
    relay = await startRelayWithMetrics(['-conn-rate', '20', '-max-conns-per-ip', '5', '-max-tunnels-per-ip', '1',
      '-head-timeout', '1s', '-idle-timeout', '1500ms', '-metrics-per-tunnel']);
    app = await startNamedLocalApp('app-lim');
    client = startTunnelClient(relay, app, 'lim', 'client-lim');
    await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
    await sleep(1100);  // the client's connection took a token
  });

  after(async () => {
    for (const p of [client, app, relay]) await p?.stop();
  });

  test('metrics match what was done', async () => {
    const before = await scrape(relay);
    const served = 4;
    for (let i = 0; i < served; i++) assert.equal(status(await get('/whoami')), 200);
    const big = await get('/download?size=300000');
    assert.equal(status(big), 200);
    assert.equal(status(await get('/', 'nobody.localhost')), 404);
    const after = await scrape(relay);
    const delta = (k) => (after[k] ?? 0) - (before[k] ?? 0);
    assert.equal(delta('quorvane_relay_public_connections_total{outcome="served"}'), served + 1);
    assert.equal(delta('quorvane_relay_public_connections_total{outcome="404"}'), 1);
    assert.ok(delta('quorvane_relay_bytes_total{direction="out"}') >= 300000);
    assert.ok(delta('quorvane_relay_bytes_total{direction="in"}') >= served * 30);
    assert.ok(after['quorvane_relay_tunnel_bytes_total{tunnel="lim",direction="out"}'] >= 300000);
    assert.equal(after['quorvane_relay_tunnels_open'], 1);
    assert.equal(after['quorvane_relay_tls_handshake_failures_total'], 0);
    assert.ok(after['quorvane_relay_resident_memory_bytes'] > 1 << 20);
    assert.ok(after['quorvane_relay_open_fds'] >= 3);
    assert.equal(status(await raw(relay.metricsPort, 'GET /other HTTP/1.1\r\nHost: m\r\n\r\n')), 404);
    await sleep(1100);
  });

  test('new connections per second: 429 with Retry-After, one log line, then recovery', async () => {
    const before = await scrape(relay);
    await sleep(1100);
    const statuses = [];
    // Sequential, so only the rate can refuse (at most 5 may be open).
    for (let i = 0; i < 60; i++) {
      const reply = await get('/healthz', 'localhost');
      statuses.push(status(reply));
      if (status(reply) === 429) {
        assert.match(reply, /\r\nRetry-After: 1\r\n/);
        assert.ok(reply.endsWith('too many new connections from your address; try again in a second\n'), reply);
      }
    }
    const refused = statuses.filter((s) => s === 429).length;
    assert.ok(statuses.slice(0, 20).every((s) => s === 200), statuses.join(' '));
    assert.ok(refused >= 10, statuses.join(' '));
    assert.equal(relay.count(/^\[WARN\] limit: new connections per second from 127\.0\.0\.1 \(limit 20\); further ones this minute not logged$/), 1, relay.log());
    await sleep(1100);
    assert.equal(status(await get('/healthz', 'localhost')), 200);
    const after = await scrape(relay);
    assert.equal(after['quorvane_relay_public_connections_total{outcome="429"}']
      - (before['quorvane_relay_public_connections_total{outcome="429"}'] ?? 0), refused);
    await sleep(1100);
  });

  test('open connections per address: 429 past the limit; slow heads get 408 and free their places', async () => {
    const t0 = Date.now();
    const held = [];
    for (let i = 0; i < 5; i++) held.push(raw(relay.info.port, 'GET / HTTP/1.1\r\nHost: lim.loc'));
    await sleep(150);
    const over = await raw(relay.info.port, 'GET /whoami HTTP/1.1\r\nHost: lim.localhost\r\n\r\n');
    assert.equal(status(over), 429, over);
    assert.ok(over.endsWith('too many open connections from your address\n'), over);
    const timedOut = await Promise.all(held);
    for (const r of timedOut) {
      assert.equal(status(r), 408, r);
      assert.ok(r.endsWith('request head not received in time\n'), r);
    }
    assert.ok(Date.now() - t0 >= 900, 'the head time was given');
    assert.equal(status(await get('/whoami')), 200);
    assert.equal(relay.count(/^\[WARN\] limit: open connections from 127\.0\.0\.1 \(limit 5\)/), 1, relay.log());
    await sleep(1100);
  });

  test('an idle public connection and its stream are closed after the idle time', async () => {
    const sock = connect(relay.info.port, '127.0.0.1');
    sock.on('error', () => {});
    let reply = '';
    sock.on('data', (d) => { reply += d; });
    sock.write('GET /whoami HTTP/1.1\r\nHost: lim.localhost\r\n\r\n');  // keep-alive: the app keeps it open
    const t0 = Date.now();
    await new Promise((resolve) => sock.on('close', resolve));
    const lasted = Date.now() - t0;
    assert.match(reply, /^HTTP\/1\.1 200 /);
    assert.ok(lasted >= 1300 && lasted < 4000, `closed after ${lasted} ms`);
    // The public client sees the reset first; the relay's two copies end a
    // few turns of its event loop later, so the gauges may lag a scrape
    // that comes at once.
    let m;
    for (let i = 0; i < 20; i++) {
      m = await scrape(relay);
      if (m['quorvane_relay_streams_open'] === 0 && m['quorvane_relay_public_connections_open'] === 0) break;
      await sleep(50);
    }
    assert.equal(m['quorvane_relay_streams_open'], 0);
    assert.equal(m['quorvane_relay_public_connections_open'], 0);
    await sleep(1100);
  });

  test('tunnels per address: a second tunnel is refused until the first ends', async () => {
    const second = startTunnelClient(relay, app, 'other', 'client-other');
    await second.waitForLine(/servidor recusou: ERROR:too many tunnels from your address/, { timeoutMs: 15000 });
    await second.stop();
    assert.equal(relay.count(/^\[WARN\] limit: tunnels from 127\.0\.0\.1 \(limit 1\)/), 1, relay.log());
    await client.stop();
    client = undefined;
    await relay.waitForLine(/^.*tunnel "lim" ended after/);
    await sleep(1100);
    const third = startTunnelClient(relay, app, 'other', 'client-third');
    await third.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
    client = third;
    const m = await scrape(relay);
    assert.ok(m['quorvane_relay_tunnel_refusals_total{reason="too_many_from_address"}'] >= 1);
  });
});

describe('a reconnecting client at its address\'s tunnel limit', () => {
  test('takes its name back from its silent self, and the address still counts one tunnel', async () => {
    const relay = await startRelayWithMetrics(['-max-tunnels-per-ip', '1', '-takeover-wait', '1s']);
    const app = await startNamedLocalApp('app-back');
    const first = startTunnelClient(relay, app, 'back', 'client-first');
    let second; let other;
    try {
      await first.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
      process.kill(first.pid, 'SIGSTOP');  // alive but silent, as behind a dead network
      second = startTunnelClient(relay, app, 'back', 'client-second');
      await second.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
      assert.equal(relay.count(/^tunnel "back": its holder 127\.0\.0\.1:\d+ did not answer a Ping within 1s; the name is taken over$/), 1, relay.log());
      assert.equal(relay.count(/too many tunnels from your address/), 0, relay.log());
      const reply = await raw(relay.info.port, 'GET /whoami HTTP/1.1\r\nHost: back.localhost\r\nConnection: close\r\n\r\n');
      assert.ok(reply.startsWith('HTTP/1.1 200 ') && reply.includes('\r\napp-back\n'), reply);
      // The holder's slot moved to the newcomer: the address is still at its limit.
      other = startTunnelClient(relay, app, 'other', 'client-other');
      await other.waitForLine(/servidor recusou: ERROR:too many tunnels from your address/, { timeoutMs: 15000 });
      const m = await scrape(relay);
      assert.equal(m['quorvane_relay_tunnels_open'], 1);
      assert.equal(m['quorvane_relay_takeovers_total'], 1);
    } finally {
      try { process.kill(first.pid, 'SIGCONT'); } catch { /* gone */ }
      for (const p of [other, second, first, app, relay]) await p?.stop();
    }
  });
});

describe('quorvane-relay under a flood', () => {
  let relay;

  before(async () => {
    // A small ASan quarantine, so that freed memory shows as freed.
    process.env.ASAN_OPTIONS = 'quarantine_size_mb=4:malloc_context_size=5';
    relay = await startRelayWithMetrics(['-head-timeout', '2s', '-conn-rate', '5', '-max-conns-per-ip', '50']);
  });

  after(async () => { await relay?.stop(); });

  const sample = () => ({
    rss: Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${relay.pid}/status`, 'utf8'))[1]),
    fds: readdirSync(`/proc/${relay.pid}/fd`).length,
  });

  test('slow heads and churn from many addresses: memory, descriptors and the address table stay flat', async () => {
    // Connections from 127.0.x.y, a few thousand addresses: each sends a
    // request and closes, or holds a head it never finishes (408 after 2 s).
    let n = 0;
    const addrOf = (i) => `127.0.${1 + Math.floor(i / 250) % 200}.${1 + (i % 250)}`;
    const round = async (seconds) => {
      const end = Date.now() + seconds * 1000;
      const inflight = new Set();
      while (Date.now() < end && n < 20000) {
        const i = n++;
        const req = i % 3 === 0
          ? `GET / HTTP/1.1\r\nHost: slow.local`  // never finished
          : 'GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n';
        const p = raw(relay.info.port, req, { localAddress: addrOf(i), timeoutMs: 8000 }).catch(() => '');
        inflight.add(p);
        p.finally(() => inflight.delete(p));
        if (inflight.size >= 300) await Promise.race(inflight);
        if (i % 20 === 0) await sleep(5);
      }
      await Promise.all(inflight);
    };
    await round(4);  // warm-up: pools, tables and buffers reach their working size
    await sleep(2500);
    const warm = sample();
    const warmMetrics = await scrape(relay);
    await round(16);
    await sleep(2500);
    // The table is swept (at most once a second) as connections arrive.
    assert.equal(status(await raw(relay.info.port, 'GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n')), 200);
    const end = sample();
    const m = await scrape(relay);
    const line = `after ${n} connections: rss ${warm.rss} -> ${end.rss} KiB, fds ${warm.fds} -> ${end.fds}, `
      + `addresses tracked ${warmMetrics.quorvane_relay_addresses_tracked} -> ${m.quorvane_relay_addresses_tracked}`;
    console.log(line);
    assert.ok(n >= 2000, line);
    assert.ok(end.fds <= warm.fds + 2, line);
    assert.ok(end.rss <= warm.rss * 1.25 + 8192, line);
    // Idle addresses left the table (none hit a limit here).
    assert.ok(m.quorvane_relay_addresses_tracked <= 5, line);
    assert.equal(m['quorvane_relay_buffered_bytes'], 0, line);
    assert.ok(m['quorvane_relay_public_connections_total{outcome="408"}'] > 500, line);
  });
});

describe('limit lines for the whole process', () => {
  test('-conn-rate 1 and two connections from each of 200 addresses: five lines, then one summary', async () => {
    const relay = await startRealRelay(['-conn-rate', '1']);
    try {
      const addresses = Array.from({ length: 200 }, (_, i) => `127.0.9.${i + 1}`);
      const statuses = [];
      for (let at = 0; at < addresses.length; at += 50) {
        await Promise.all(addresses.slice(at, at + 50).map(async (localAddress) => {
          for (let i = 0; i < 2; i++) {
            statuses.push(status(await raw(relay.info.port, 'GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n',
              { localAddress })));
          }
        }));
      }
      assert.equal(statuses.filter((s) => s === 429).length, 200, statuses.join(' '));
      const named = /^\[WARN\] limit: new connections per second from 127\.0\.9\.\d+ \(limit 1\); further ones this minute not logged$/;
      assert.equal(relay.count(named), 5, relay.log());
      // When the minute is over, one line counts the others.
      await relay.waitForLine(
        /\[WARN\] limit: new connections per second \(limit 1\) hit by 195 more address\(es\) in the last minute$/,
        { timeoutMs: 75000 });
      assert.equal(relay.count(/\[WARN\] limit:/), 6, relay.log());
    } finally {
      await relay.stop();
    }
  });
});

describe('unfinished heads', () => {
  test('count the bytes they hold against -max-buffered, not their buffers', async () => {
    const relay = await startRelayWithMetrics(['-head-timeout', '5s']);
    const socks = [];
    try {
      const part = `GET / HTTP/1.1\r\nHost: beta.localhost\r\nX-Pad: ${'p'.repeat(100)}`;
      for (let i = 0; i < 10; i++) {
        const sock = connect(relay.info.port, '127.0.0.1');
        sock.on('error', () => {});
        socks.push(sock);
        sock.write(part);
      }
      let m;
      for (let i = 0; i < 40; i++) {
        m = await scrape(relay);
        if (m.quorvane_relay_buffered_bytes === 10 * part.length) break;
        await sleep(50);
      }
      assert.equal(m.quorvane_relay_buffered_bytes, 10 * part.length);
    } finally {
      for (const s of socks) s.destroy();
      await relay.stop();
    }
  });
});
