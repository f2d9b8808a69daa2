// quorvane-relay behind a load balancer: the PROXY protocol (v1 and v2) from
// the networks of -proxy-protocol-from, end to end. Node clients write the
// headers a balancer writes (from 127.0.0.2, the listed "balancer"), the
// real client comes through a forwarder that adds one, and a real haproxy
// with send-proxy-v2 sits in front of the relay when it is installed.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect, createServer } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { once } from 'node:events';
import { Duplex } from 'node:stream';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startRealRelay, startNamedLocalApp, startClient, curl, freePort, makeCertificates } from './harness.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const domain = 'tun.localhost';
const balancer = '127.0.0.2';

// ---------------------------------------------------------------- headers

// The 16 bytes of an IPv6 address written in any text form.
function ipv6Bytes(text) {
  const last = text.lastIndexOf(':');
  if (text.slice(last + 1).includes('.')) {  // a dotted-quad tail: two groups
    const q = text.slice(last + 1).split('.').map(Number);
    text = `${text.slice(0, last + 1)}${((q[0] << 8) | q[1]).toString(16)}:${((q[2] << 8) | q[3]).toString(16)}`;
  }
  const groups = (s) => (s ? s.split(':').map((g) => parseInt(g, 16)) : []);
  const [head, tail] = text.split('::');
  const left = groups(head);
  const right = groups(tail);
  const all = tail === undefined ? left : [...left, ...Array(8 - left.length - right.length).fill(0), ...right];
  const out = Buffer.alloc(16);
  all.forEach((g, i) => out.writeUInt16BE(g, 2 * i));
  return out;
}

const v1 = (line) => Buffer.from(`PROXY ${line}\r\n`, 'latin1');

// A version 2 header: PROXY over TCP for {src, dst} (both IPv4 or both
// IPv6), or LOCAL.
function v2({ src, dst, srcPort = 40000, dstPort = 80, local = false }) {
  const signature = Buffer.from('0d0a0d0a000d0a515549540a', 'hex');
  if (local) return Buffer.concat([signature, Buffer.from([0x20, 0x00, 0x00, 0x00])]);
  const six = src.includes(':');
  const address = six
    ? Buffer.concat([ipv6Bytes(src), ipv6Bytes(dst)])
    : Buffer.from([...src.split('.'), ...dst.split('.')].map(Number));
  const ports = Buffer.alloc(4);
  ports.writeUInt16BE(srcPort, 0);
  ports.writeUInt16BE(dstPort, 2);
  const length = Buffer.alloc(2);
  length.writeUInt16BE(address.length + 4);
  return Buffer.concat([signature, Buffer.from([0x21, six ? 0x21 : 0x11]), length, address, ports]);
}

// ---------------------------------------------------------------- exchanges

// A connection from `localAddress` that writes `parts` one after another
// (a pause between them, so that each arrives on its own), then reads to the
// end: resolves with {reply, ms} (the reply as text, the time to the close).
function exchange(port, parts, { localAddress = balancer, pauseMs = 100, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const sock = connect({ port, host: '127.0.0.1', localAddress });
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no end of reply')); }, timeoutMs);
    sock.on('connect', async () => {
      for (let i = 0; i < parts.length; i++) {
        if (i > 0) await sleep(pauseMs);
        if (!sock.destroyed) sock.write(parts[i]);
      }
    });
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      resolve({ reply: Buffer.concat(chunks).toString('latin1'), ms: Date.now() - t0 });
    });
  });
}

const status = (reply) => Number(/^HTTP\/1\.[01] (\d{3}) /.exec(reply)?.[1] ?? 0);

// The X-Forwarded-* fields the application got, from its /inspect reply
// (one JSON object, in one chunk or none).
function forwarded(reply) {
  const json = reply.slice(reply.indexOf('{'), reply.lastIndexOf('}') + 1);
  let raw;
  try { raw = JSON.parse(json).rawHeaders; } catch { throw new Error(`no JSON object in ${reply}`); }
  const out = {};
  for (let i = 0; i < raw.length; i += 2) {
    const name = raw[i].toLowerCase();
    if (name.startsWith('x-forwarded-')) out[name] = raw[i + 1];
  }
  return out;
}

const inspect = (host) => Buffer.from(`GET /inspect HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
const healthz = Buffer.from(`GET /healthz HTTP/1.1\r\nHost: ${domain}\r\n\r\n`);

// The relay's metrics page parsed: { 'name{labels}': value }.
async function scrape(port) {
  const { reply } = await exchange(port, [Buffer.from('GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n')],
    { localAddress: '127.0.0.1' });
  const out = {};
  for (const line of reply.slice(reply.indexOf('\r\n\r\n') + 4).split('\n')) {
    const m = /^([a-z_]+(?:\{[^}]*\})?) (\d+)$/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

// A TCP forwarder on loopback that connects to `port` from the balancer's
// address and writes `header` before the bytes it passes on both ways, as a
// balancer does; for the real client, which speaks no PROXY protocol.
async function startForwarder(port, header) {
  const server = createServer((inbound) => {
    const outbound = connect({ port, host: '127.0.0.1', localAddress: balancer });
    outbound.write(header);
    inbound.pipe(outbound);
    outbound.pipe(inbound);
    inbound.on('error', () => outbound.destroy());
    outbound.on('error', () => inbound.destroy());
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// The socket as a stream whose first write goes out in one piece with
// `prefix` before it.
function prefixed(sock, prefix) {
  let first = true;
  const d = new Duplex({
    write(chunk, encoding, done) {
      sock.write(first ? Buffer.concat([prefix, chunk]) : chunk, done);
      first = false;
    },
    read() { sock.resume(); },
    final(done) { sock.end(); done(); },
  });
  sock.on('data', (c) => { if (!d.push(c)) sock.pause(); });
  sock.on('end', () => d.push(null));
  sock.on('error', (e) => d.destroy(e));
  return d;
}

async function metricsPortOf(relay) {
  const i = await relay.waitForLine(/metrics on http:\/\/127\.0\.0\.1:\d+\/metrics/);
  return Number(/127\.0\.0\.1:(\d+)\/metrics/.exec(relay.lines[i])[1]);
}

// ---------------------------------------------------------------- tests

describe('the PROXY protocol from a listed network', () => {
  let dir; let certs; let relay; let tlsPort; let metricsPort; let app; let client;

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'quorvane-relay-proxy-'));
    certs = makeCertificates(dir, [{ name: 'leaf', serial: '0x2001', names: [`*.${domain}`, domain] }]);
    relay = await startRealRelay(['-domain', domain, '-proxy-protocol-from', `${balancer},::2`, '-conn-rate', '3',
      '-head-timeout', '1500ms', '-tls-listen', '127.0.0.1:0', '-tls-cert', certs.leaf.cert,
      '-tls-key', certs.leaf.key, '-metrics', '127.0.0.1:0']);
    const t = await relay.waitForLine(/listening on [^ ]+:\d+ \(TLS\)/);
    tlsPort = Number(/listening on [^ ]+:(\d+) \(TLS\)/.exec(relay.lines[t])[1]);
    metricsPort = await metricsPortOf(relay);
    app = await startNamedLocalApp('app-pp');
    // The client connects from 127.0.0.1, which is not listed: directly.
    client = startClient({ url: `http://127.0.0.1:${app.info.port}`, server: `http://localhost:${relay.info.port}`,
      subdomain: 'pp' });
    await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  });

  after(async () => {
    for (const p of [client, app, relay]) await p?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('v1 and v2 headers: the address carried is the client in X-Forwarded-For', async () => {
    const req = inspect(`pp.${domain}`);
    const split = (h, at) => [h.subarray(0, at), Buffer.concat([h.subarray(at), req])];
    const cases = [
      ['v1 TCP4', [v1('TCP4 203.0.113.7 127.0.0.1 5000 80'), req], '203.0.113.7'],
      ['v1 TCP6', [v1('TCP6 2001:db8::7 ::1 5000 80'), req], '2001:db8::7'],
      ['v1 UNKNOWN: the balancer itself', [v1('UNKNOWN whatever follows'), req], balancer],
      ['v2 TCP4', [v2({ src: '198.51.100.9', dst: '127.0.0.1' }), req], '198.51.100.9'],
      ['v2 TCP6', [v2({ src: '2001:db8:1::9', dst: '::1' }), req], '2001:db8:1::9'],
      ['v2 IPv4-mapped', [v2({ src: '::ffff:192.0.2.1', dst: '::1' }), req], '192.0.2.1'],
      ['v2 LOCAL: the balancer itself', [v2({ local: true }), req], balancer],
      ['the header and the head in one segment', [Buffer.concat([v1('TCP4 203.0.113.9 127.0.0.1 5000 80'), req])],
        '203.0.113.9'],
      ['v1 split, the head behind its end', split(v1('TCP4 203.0.113.8 127.0.0.1 5000 80'), 9), '203.0.113.8'],
      ['v2 split, the head behind its end', split(v2({ src: '198.51.100.10', dst: '127.0.0.1' }), 13),
        '198.51.100.10'],
    ];
    for (const [what, parts, address] of cases) {
      const { reply } = await exchange(relay.info.port, parts);
      assert.equal(status(reply), 200, `${what}: ${reply.slice(0, 200)}`);
      assert.deepEqual(forwarded(reply)['x-forwarded-for'], address, what);
    }
  });

  test('the per-address limits count the address carried, not the balancer', async () => {
    await sleep(1100);  // the buckets refilled
    const from = (address) => [v1(`TCP4 ${address} 127.0.0.1 5000 80`), healthz];
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push(status((await exchange(relay.info.port, from('198.51.100.1'), { pauseMs: 0 })).reply));
    assert.deepEqual(statuses, [200, 200, 200, 429]);
    assert.equal(status((await exchange(relay.info.port, from('198.51.100.2'), { pauseMs: 0 })).reply), 200);
    assert.equal(relay.count(/^\[WARN\] limit: new connections per second from 198\.51\.100\.1 \(limit 3\)/), 1, relay.log());
    assert.equal(relay.count(/^\[WARN\] limit: .* from 127\.0\.0\.2 /), 0, relay.log());
  });

  test('a listed address must start with a valid header within the head time-out, or is closed', async () => {
    const before = await scrape(metricsPort);
    const missing = await exchange(relay.info.port, [healthz]);
    assert.equal(missing.reply, '');
    const bad = Buffer.from(v2({ src: '198.51.100.3', dst: '127.0.0.1' }));
    bad[12] = 0x31;  // version 3
    assert.equal((await exchange(relay.info.port, [bad, healthz])).reply, '');
    const silent = await exchange(relay.info.port, []);
    assert.equal(silent.reply, '');
    assert.ok(silent.ms >= 1300 && silent.ms < 5000, `closed after ${silent.ms} ms`);
    const after = await scrape(metricsPort);
    assert.equal((after['quorvane_relay_public_connections_total{outcome="proxy_invalid"}'] ?? 0)
      - (before['quorvane_relay_public_connections_total{outcome="proxy_invalid"}'] ?? 0), 3);
    await relay.waitForLine(/proxy: \d+ connection\(s\) from -proxy-protocol-from networks closed without a valid PROXY protocol header since the last report; the latest from 127\.0\.0\.2:\d+: not a PROXY protocol header$/);
    assert.equal(relay.count(/proxy: \d+ connection\(s\) from -proxy-protocol-from networks/), 1, relay.log());
  });

  test('a header from an address not listed closes the connection, on both listeners', async () => {
    const before = await scrape(metricsPort);
    const plain = await exchange(relay.info.port, [v1('TCP4 6.6.6.6 127.0.0.1 5000 80'), inspect(`pp.${domain}`)],
      { localAddress: '127.0.0.1', pauseMs: 0 });
    assert.equal(plain.reply, '');
    const overTls = await exchange(tlsPort, [v2({ src: '6.6.6.6', dst: '127.0.0.1' })], { localAddress: '127.0.0.1' });
    assert.equal(overTls.reply, '');
    assert.ok(overTls.ms < 1000, `closed after ${overTls.ms} ms`);
    // Without a header, the same address is served as ever.
    const direct = await exchange(relay.info.port, [inspect(`pp.${domain}`)], { localAddress: '127.0.0.1' });
    assert.equal(forwarded(direct.reply)['x-forwarded-for'], '127.0.0.1');
    const after = await scrape(metricsPort);
    assert.equal((after['quorvane_relay_public_connections_total{outcome="proxy_untrusted"}'] ?? 0)
      - (before['quorvane_relay_public_connections_total{outcome="proxy_untrusted"}'] ?? 0), 2);
    assert.equal(after.quorvane_relay_tls_handshake_failures_total, 0);
    await relay.waitForLine(/proxy: 1 connection\(s\) closed for a PROXY protocol header from an address -proxy-protocol-from does not list, since the last report; the latest from 127\.0\.0\.1:\d+$/);
  });

  test('TLS: the header comes before the ClientHello, and the TLS stream starts after it', async () => {
    const sock = connect({ port: tlsPort, host: '127.0.0.1', localAddress: balancer });
    await once(sock, 'connect');
    // The header in two segments; the second also holds the ClientHello,
    // which the handshake must find whole.
    const header = v2({ src: '2001:db8:5::5', dst: '::1' });
    sock.write(header.subarray(0, 20));
    await sleep(100);
    const tls = tlsConnect({ socket: prefixed(sock, header.subarray(20)), servername: `pp.${domain}`,
      ca: readFileSync(certs.ca) });
    await once(tls, 'secureConnect');
    const chunks = [];
    tls.on('data', (d) => chunks.push(d));
    tls.write(inspect(`pp.${domain}`));
    await once(tls, 'end');
    const reply = Buffer.concat(chunks).toString('latin1');
    assert.equal(status(reply), 200, reply);
    assert.deepEqual(forwarded(reply), {
      'x-forwarded-for': '2001:db8:5::5', 'x-forwarded-proto': 'https', 'x-forwarded-host': `pp.${domain}`,
    });
    tls.destroy();
  });

  test('the tunnel client\'s address is the one its balancer names', async () => {
    const fwd = await startForwarder(relay.info.port, v1('TCP4 192.0.2.55 127.0.0.1 4321 80'));
    const via = startClient({ url: `http://127.0.0.1:${app.info.port}`, server: `http://localhost:${fwd.port}`,
      subdomain: 'via', name: 'client-via' });
    try {
      await via.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
      await relay.waitForLine(/^.{20}tunnel "via" granted to 192\.0\.2\.55:4321$/);
    } finally {
      await via.stop();
      await fwd.close();
    }
  });
});

// haproxy in tcp mode with send-proxy-v2, as the README shows it; it comes
// from scripts/setup (Debian's haproxy package).
const haproxy = spawnSync('haproxy', ['-v']).status === 0;

describe('behind a real haproxy with send-proxy-v2', { skip: !haproxy && 'haproxy is not installed' }, () => {
  test('the client\'s address reaches X-Forwarded-For and the limits', async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'quorvane-haproxy-'));
    // haproxy connects to the relay from 127.0.0.4, the one listed network;
    // the tunnel client connects directly from 127.0.0.1.
    const relay = await startRealRelay(['-proxy-protocol-from', '127.0.0.4', '-conn-rate', '2']);
    const app = await startNamedLocalApp('app-hap');
    const client = startClient({ url: `http://127.0.0.1:${app.info.port}`, server: `http://localhost:${relay.info.port}`,
      subdomain: 'hap' });
    const front = await freePort();
    const cfg = path.join(dir, 'haproxy.cfg');
    writeFileSync(cfg, [
      'global', '  maxconn 200',
      'defaults', '  mode tcp', '  timeout connect 5s', '  timeout client 30s', '  timeout server 30s',
      'frontend front', `  bind 127.0.0.3:${front}`, '  default_backend relay',
      'backend relay', `  server relay 127.0.0.1:${relay.info.port} send-proxy-v2 source 127.0.0.4`, '',
    ].join('\n'));
    const hap = spawn('haproxy', ['-db', '-f', cfg], { stdio: ['ignore', 'ignore', 'pipe'] });
    let hapLog = '';
    hap.stderr.on('data', (d) => { hapLog += d; });
    const exited = once(hap, 'exit');
    try {
      await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
      // Up once its port takes connections (bounded).
      for (let i = 0; ; i++) {
        const ok = await new Promise((resolve) => {
          const s = connect({ port: front, host: '127.0.0.3' });
          s.on('connect', () => { s.destroy(); resolve(true); });
          s.on('error', () => resolve(false));
        });
        if (ok) break;
        assert.ok(i < 100, `haproxy did not come up: ${hapLog}`);
        await sleep(50);
      }
      const get = (from) => curl(['--interface', from, '-H', 'Host: hap.localhost', `http://127.0.0.3:${front}/inspect`]);
      const r = await get('127.0.0.5');
      assert.equal(r.status, 0, r.stderr);
      const raw = JSON.parse(r.stdout.toString()).rawHeaders;
      assert.equal(raw[raw.findIndex((h, i) => i % 2 === 0 && h.toLowerCase() === 'x-forwarded-for') + 1], '127.0.0.5');
      // The rate limit counts 127.0.0.5, not haproxy: its third connection
      // in the second is refused, another client's is not.
      const second = await get('127.0.0.5');
      const third = await curl(['--interface', '127.0.0.5', '-o', '/dev/null', '-w', '%{http_code}',
        '-H', 'Host: hap.localhost', `http://127.0.0.3:${front}/inspect`]);
      assert.equal(second.status, 0, second.stderr);
      assert.equal(third.stdout.toString(), '429');
      const other = await curl(['--interface', '127.0.0.6', '-o', '/dev/null', '-w', '%{http_code}',
        '-H', 'Host: hap.localhost', `http://127.0.0.3:${front}/inspect`]);
      assert.equal(other.stdout.toString(), '200');
      assert.equal(relay.count(/^\[WARN\] limit: new connections per second from 127\.0\.0\.5 \(limit 2\)/), 1, relay.log());
    } finally {
      try { process.kill(hap.pid, 'SIGKILL'); } catch { /* gone */ }
      await exited;
      for (const p of [client, app, relay]) await p.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
