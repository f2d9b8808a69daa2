// quorvane-relay's TLS listener end to end: the real client over wss:// with
// a test CA it trusts through SSL_CERT_FILE, curl and Node's TLS client as
// public clients, and a certificate reloaded on SIGHUP.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect as tlsConnect } from 'node:tls';
import { connect } from 'node:net';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startRealRelay, startNamedLocalApp, startClient, curl, curlStream, makeCertificates } from './harness.js';
import { patternSha256 } from '../peers/pattern.js';

const domain = 'tun.localhost';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A test CA and leaf certificates it signs: {cert, key} paths per name.
function makeCerts(dir) {
  return makeCertificates(dir, [
    { name: 'first', serial: '0x1001', names: [`*.${domain}`, domain, 'localhost'] },
    { name: 'renewed', serial: '0x1002', names: [`*.${domain}`, domain, 'localhost'] },
    { name: 'wrong', serial: '0x1003', names: ['*.example.test', 'example.test'] },
  ]);
}

// The TLS listener's port, from the relay's start-up line for it.
async function tlsPortOf(relay) {
  const i = await relay.waitForLine(/listening on [^ ]+:\d+ \(TLS\), domain /);
  return Number(/listening on [^ ]+:(\d+) \(TLS\)/.exec(relay.lines[i])[1]);
}

// A TLS connection to the relay: resolves with the connected socket, or
// rejects with the handshake's error.
function tlsOpen(port, { servername, ca, ...options }) {
  return new Promise((resolve, reject) => {
    const sock = tlsConnect({ host: '127.0.0.1', port, servername, ca: readFileSync(ca), ...options });
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no handshake')); }, 10000);
    sock.once('secureConnect', () => { clearTimeout(timer); resolve(sock); });
    sock.once('error', (err) => { clearTimeout(timer); reject(err); });
  });
}

// One raw request over a new TLS connection: the whole reply as text.
async function tlsRaw(port, servername, ca, bytes, options = {}) {
  const sock = await tlsOpen(port, { servername, ca, ...options });
  return new Promise((resolve, reject) => {
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no end of reply')); }, 10000);
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('latin1')); });
    sock.write(bytes);
  });
}

// One raw request over plain TCP: the whole reply as text.
function raw(port, bytes) {
  return new Promise((resolve, reject) => {
    const sock = connect(port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no end of reply')); }, 10000);
    sock.on('connect', () => sock.write(bytes));
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('latin1')); });
  });
}

// The relay's metrics page parsed: { 'name{labels}': value }.
async function scrape(port) {
  const reply = await raw(port, 'GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n');
  assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/, reply);
  const out = {};
  for (const line of reply.slice(reply.indexOf('\r\n\r\n') + 4).split('\n')) {
    const m = /^([a-z_]+(?:\{[^}]*\})?) (\d+)$/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

// Ends a TLS connection in order. (Destroyed at once, a TLS 1.3 client's
// last handshake message may not leave, and the relay counts a failed
// handshake.)
async function tlsEnd(sock) {
  sock.end();
  await once(sock, 'close');
}

// The serial number of the certificate a new handshake gets.
async function servedSerial(port, ca) {
  const sock = await tlsOpen(port, { servername: `alpha.${domain}`, ca });
  const serial = sock.getPeerCertificate().serialNumber;
  await tlsEnd(sock);
  return serial;
}

describe('quorvane-relay over TLS', () => {
  let dir; let certs; let live; let relay; let tlsPort; let metricsPort; let app; let client;

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'quorvane-relay-tls-'));
    certs = makeCerts(dir);
    // The files the relay reads; the reload test replaces their contents.
    live = { cert: path.join(dir, 'live.pem'), key: path.join(dir, 'live.key') };
    copyFileSync(certs.first.cert, live.cert);
    copyFileSync(certs.first.key, live.key);
    relay = await startRealRelay(['-domain', domain, '-tls-listen', '127.0.0.1:0', '-tls-cert', live.cert,
      '-tls-key', live.key, '-redirect-http', '-metrics', '127.0.0.1:0']);
    tlsPort = await tlsPortOf(relay);
    const m = await relay.waitForLine(/metrics on http:\/\/127\.0\.0\.1:\d+\/metrics/);
    metricsPort = Number(/127\.0\.0\.1:(\d+)\/metrics/.exec(relay.lines[m])[1]);
    app = await startNamedLocalApp('app-tls');
    client = startClient({
      url: `http://127.0.0.1:${app.info.port}`, server: `https://localhost:${tlsPort}`, subdomain: 'alpha',
      env: { SSL_CERT_FILE: certs.ca, SSL_CERT_DIR: path.join(dir, 'none') },
    });
    await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  });

  after(async () => {
    for (const p of [client, app, relay]) await p?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const publicUrl = (p) => `https://alpha.${domain}:${tlsPort}${p}`;
  const curlTls = (args) => ['--cacert', certs.ca, '--resolve', `alpha.${domain}:${tlsPort}:127.0.0.1`, ...args];

  test('the client gets its tunnel over wss:// and curl reaches the application over https', async () => {
    assert.ok(client.messages().includes(`Conectando ao servidor: wss://localhost:${tlsPort}/connect?subdomain=alpha`),
      client.log());
    // (The two logs are separate pipes: the relay's line may come second.)
    await relay.waitForLine(/^.{20}tunnel "alpha" granted to 127\.0\.0\.1:\d+$/);

    // curl offers h2 and http/1.1; the relay picks http/1.1.
    const g = await curl(curlTls(['-w', '\n%{http_version}', publicUrl('/whoami')]));
    assert.equal(g.status, 0, g.stderr);
    assert.equal(g.stdout.toString(), 'app-tls\n\n1.1');

    const body = Buffer.alloc(300000, 5);
    const p = await curl(curlTls(['--data-binary', '@-', publicUrl('/echo')]), { input: body });
    assert.equal(p.status, 0, p.stderr);
    assert.ok(p.stdout.equals(body));

    const size = 20 * 1000 * 1000;
    const hash = createHash('sha256');
    let got = 0;
    const d = await curlStream(curlTls([publicUrl(`/download?size=${size}`)]), (c) => { got += c.length; hash.update(c); });
    assert.equal(d.status, 0, d.stderr);
    assert.equal(got, size);
    assert.equal(hash.digest('hex'), patternSha256(size));
  });

  test('ALPN: http/1.1 when offered, the no_application_protocol alert for h2 alone; failures are one log line',
    async () => {
      const before = await scrape(metricsPort);
      for (const maxVersion of ['TLSv1.2', 'TLSv1.3']) {
        const s = await tlsOpen(tlsPort, { servername: `alpha.${domain}`, ca: certs.ca, maxVersion,
          ALPNProtocols: ['h2', 'http/1.1'] });
        assert.equal(s.alpnProtocol, 'http/1.1');
        assert.equal(s.getProtocol(), maxVersion);
        await tlsEnd(s);
      }
      const none = await tlsOpen(tlsPort, { servername: `alpha.${domain}`, ca: certs.ca });
      assert.equal(none.alpnProtocol, false);
      await tlsEnd(none);

      for (let i = 0; i < 3; i++) {
        await assert.rejects(tlsOpen(tlsPort, { servername: `alpha.${domain}`, ca: certs.ca, ALPNProtocols: ['h2'] }),
          /no application protocol/i);
      }
      await relay.waitForLine(/tls: \d+ handshake\(s\) failed since the last report; the latest from 127\.0\.0\.1:\d+: .*no application protocol/i);
      assert.equal(relay.count(/tls: \d+ handshake\(s\) failed/), 1, relay.log());
      // Counted once each, in the metrics.
      const after = await scrape(metricsPort);
      const delta = (k) => (after[k] ?? 0) - (before[k] ?? 0);
      assert.equal(delta('quorvane_relay_tls_handshake_failures_total'), 3);
      assert.equal(delta('quorvane_relay_public_connections_total{outcome="tls_failed"}'), 3);
    });

  test('X-Forwarded-Proto is https on the TLS listener', async () => {
    const r = await curl(curlTls(['-H', 'X-Forwarded-Proto: http', publicUrl('/inspect')]));
    assert.equal(r.status, 0, r.stderr);
    const raw = JSON.parse(r.stdout.toString()).rawHeaders;
    const got = {};
    for (let i = 0; i < raw.length; i += 2) {
      const name = raw[i].toLowerCase();
      if (name.startsWith('x-forwarded-')) (got[name] ??= []).push(raw[i + 1]);
    }
    assert.deepEqual(got, {
      'x-forwarded-for': ['127.0.0.1'],
      'x-forwarded-proto': ['https'],
      'x-forwarded-host': [`alpha.${domain}:${tlsPort}`],
    });
  });

  test('the relay answers for itself over TLS, and 421 for a Host that is not the server name', async () => {
    const cases = [
      [`alpha.${domain}`, `GET / HTTP/1.1\r\nHost: beta.${domain}\r\n\r\n`, 421,
        `this connection was opened for "alpha.${domain}", not for "beta.${domain}"`],
      [domain, `GET / HTTP/1.1\r\nHost: alpha.${domain}:${tlsPort}\r\n\r\n`, 421,
        `this connection was opened for "${domain}", not for "alpha.${domain}"`],
      [domain, `GET /healthz HTTP/1.1\r\nHost: ${domain}\r\n\r\n`, 200, 'ok'],
      [`gamma.${domain}`, `GET / HTTP/1.1\r\nHost: gamma.${domain}\r\n\r\n`, 404, 'no tunnel named "gamma" here'],
      [domain, 'NONSENSE\r\n\r\n', 400, 'malformed request: malformed request line "NONSENSE"'],
    ];
    for (const [servername, req, status, text] of cases) {
      const reply = await tlsRaw(tlsPort, servername, certs.ca, req);
      assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), `${req.slice(0, 40)} -> ${reply}`);
      if (status === 421) assert.match(reply, /^HTTP\/1\.1 421 Misdirected Request\r\n/);
      assert.ok(reply.endsWith(`\r\n\r\n${text}\n`), reply);
    }
    // Same name in both: served.
    const ok = await tlsRaw(tlsPort, `alpha.${domain}`, certs.ca,
      `GET /whoami HTTP/1.1\r\nHost: ALPHA.${domain}.:${tlsPort}\r\nConnection: close\r\n\r\n`);
    assert.match(ok, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(ok.includes('\r\napp-tls\n'), ok);
  });

  test('-redirect-http: 308 to the same path and query on https; the relay\'s own requests stay', async () => {
    const port = relay.info.port;
    const reply = await raw(port, `GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: Alpha.${domain}:${port}\r\n\r\n`);
    const location = `https://alpha.${domain}:${tlsPort}/a/b?x=1&y=2`;
    assert.match(reply, /^HTTP\/1\.1 308 Permanent Redirect\r\n/, reply);
    assert.ok(reply.includes(`\r\nLocation: ${location}\r\n`), reply);
    // curl follows it to the application.
    const f = await curl(curlTls(['-L', '-w', '\n%{url_effective}',
      '--resolve', `alpha.${domain}:${port}:127.0.0.1`, `http://alpha.${domain}:${port}/whoami`]));
    assert.equal(f.status, 0, f.stderr);
    assert.equal(f.stdout.toString(), `app-tls\n\n${publicUrl('/whoami')}`);
    const health = await raw(port, `GET /healthz HTTP/1.1\r\nHost: ${domain}\r\n\r\n`);
    assert.match(health, /^HTTP\/1\.1 200 OK\r\n/);
  });

  test('a certificate for another name: the client refuses the relay', async () => {
    const other = await startRealRelay(['-domain', domain, '-tls-listen', '127.0.0.1:0', '-tls-cert',
      certs.wrong.cert, '-tls-key', certs.wrong.key], { name: 'relay-wrong-cert' });
    const port = await tlsPortOf(other);
    const c = startClient({
      url: `http://127.0.0.1:${app.info.port}`, server: `https://localhost:${port}`, name: 'client-wrong',
      env: { SSL_CERT_FILE: certs.ca, SSL_CERT_DIR: path.join(dir, 'none') },
    });
    try {
      const i = await c.waitForLine(/Tentando reconexão 1\/3 em 2s/, { timeoutMs: 20000 });
      assert.match(c.messages()[i - 1],
        /^Conexão perdida: falha ao conectar no servidor: tls: failed to verify certificate: hostname mismatch$/);
      assert.equal(c.count(/Túnel estabelecido/), 0);
    } finally {
      await c.stop();
      await other.stop();
    }
  });

  // A relay of its own with a metrics listener: {relay, port, metrics}.
  async function limitedRelay(name, args) {
    const r = await startRealRelay(['-domain', domain, '-tls-listen', '127.0.0.1:0', '-tls-cert',
      certs.first.cert, '-tls-key', certs.first.key, '-metrics', '127.0.0.1:0', ...args], { name });
    const port = await tlsPortOf(r);
    const m = await r.waitForLine(/metrics on http:\/\/127\.0\.0\.1:\d+\/metrics/);
    return { relay: r, port, metrics: Number(/127\.0\.0\.1:(\d+)\/metrics/.exec(r.lines[m])[1]) };
  }

  // A TLS connection that says whether it got as far as a finished handshake.
  async function tlsAttempt(port, options = {}) {
    try {
      const sock = await tlsOpen(port, { servername: domain, ca: certs.ca, ...options });
      sock.resume();  // (whatever the relay sends is dropped)
      await tlsEnd(sock);
      return 'handshake';
    } catch {
      return 'closed';
    }
  }

  test('past the rate limit a TLS connection is closed at accept, without a handshake', async () => {
    const { relay: limited, port, metrics } = await limitedRelay('relay-tls-rate', ['-conn-rate', '1']);
    try {
      const before = await scrape(metrics);
      const outcomes = await Promise.all(Array.from({ length: 10 }, () => tlsAttempt(port)));
      assert.equal(outcomes.filter((o) => o === 'handshake').length, 1, outcomes.join(' '));
      const after = await scrape(metrics);
      const delta = (k) => (after[k] ?? 0) - (before[k] ?? 0);
      assert.equal(delta('quorvane_relay_tls_handshakes_total'), 1);
      assert.equal(delta('quorvane_relay_tls_handshake_failures_total'), 0);
      assert.equal(delta('quorvane_relay_limit_hits_total{limit="rate"}'), 9);
      assert.equal(delta('quorvane_relay_public_connections_total{outcome="dropped"}'), 9);
      assert.equal(limited.count(/^\[WARN\] limit: new connections per second from 127\.0\.0\.1 \(limit 1\); further ones this minute not logged$/), 1, limited.log());
    } finally {
      await limited.stop();
    }
  });

  test('one address has at most 16 TLS handshakes in progress; another address is still served', async () => {
    const { relay: limited, port, metrics } = await limitedRelay('relay-tls-stuck', ['-head-timeout', '4s']);
    const stuck = [];
    try {
      // Connections that never send their ClientHello.
      for (let i = 0; i < 24; i++) {
        const sock = connect(port, '127.0.0.1');
        sock.on('error', () => {});
        const entry = { closed: false };
        sock.on('close', () => { entry.closed = true; });
        entry.sock = sock;
        stuck.push(entry);
        await once(sock, 'connect');
      }
      await sleep(500);
      assert.equal(stuck.filter((e) => e.closed).length, 8, 'the handshakes past 16 were closed at once');
      // Another address is served; this one gets no further handshake now.
      const other = await tlsRaw(port, domain, certs.ca, `GET /healthz HTTP/1.1\r\nHost: ${domain}\r\n\r\n`,
        { localAddress: '127.0.0.2' });
      assert.match(other, /^HTTP\/1\.1 200 OK\r\n/, other);
      assert.equal(await tlsAttempt(port), 'closed');
      const m = await scrape(metrics);
      assert.equal(m['quorvane_relay_limit_hits_total{limit="handshakes"}'], 9);
      assert.equal(m['quorvane_relay_public_connections_total{outcome="dropped"}'], 9);
      assert.equal(limited.count(/^\[WARN\] limit: TLS handshakes in progress from 127\.0\.0\.1 \(limit 16\); further ones this minute not logged$/), 1, limited.log());
      // The others keep their places until the head time-out.
      assert.equal(stuck.filter((e) => e.closed).length, 8);
    } finally {
      for (const e of stuck) e.sock.destroy();
      await limited.stop();
    }
  });

  test('SIGHUP: a download in flight completes, new handshakes get the new certificate; a bad file keeps it',
    async () => {
      assert.equal(await servedSerial(tlsPort, certs.ca), '1001');
      const size = 16 * 1000 * 1000;
      const hash = createHash('sha256');
      let got = 0;
      let firstBytes;
      const started = new Promise((resolve) => { firstBytes = resolve; });
      const download = curlStream(curlTls(['--limit-rate', '6M', publicUrl(`/download?size=${size}`)]), (c) => {
        got += c.length;
        hash.update(c);
        firstBytes();
      });
      await started;

      copyFileSync(certs.renewed.cert, live.cert);
      copyFileSync(certs.renewed.key, live.key);
      process.kill(relay.pid, 'SIGHUP');
      await relay.waitForLine(/^.{20}tls: certificate .*live\.pem and key .*live\.key reloaded$/);
      assert.ok(got < size, 'the download was still running at the reload');
      assert.equal(await servedSerial(tlsPort, certs.ca), '1002');

      writeFileSync(live.cert, 'not a certificate\n');
      process.kill(relay.pid, 'SIGHUP');
      await relay.waitForLine(/^.{20}tls: certificate .*live\.pem: no start line; the certificate in use stays$/);
      assert.equal(await servedSerial(tlsPort, certs.ca), '1002');

      const d = await download;
      assert.equal(d.status, 0, d.stderr);
      assert.equal(got, size);
      assert.equal(hash.digest('hex'), patternSha256(size));
      // The tunnel over TLS lived through both.
      assert.equal((await curl(curlTls([publicUrl('/whoami')]))).stdout.toString(), 'app-tls\n');
      assert.equal(relay.count(/tunnel "alpha" ended/), 0, relay.log());
    });
});
