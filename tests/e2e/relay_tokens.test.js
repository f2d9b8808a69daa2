// quorvane-relay with a tokens file: the real relay and the real client (the
// token rides in the -server URL's query), the Node tunnel client peer as a
// holder that never reconnects, and the Node local application.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { request } from 'node:http';
import { connect } from 'node:net';
import { startRealRelay, startNamedLocalApp, startClient } from './harness.js';
import { startTunnelClient } from '../peers/tunnel_client.js';

const fingerprint = (token) => createHash('sha256').update(token).digest('hex').slice(0, 8);
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// GET through the relay with a Host of our choosing; resolves the body.
function whoami(port, host) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/whoami', headers: { Host: host }, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve(Buffer.concat(chunks).toString()));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('timeout')));
    req.end();
  });
}

// The relay's metrics page parsed: { 'name{labels}': value }.
function scrape(port) {
  return new Promise((resolve, reject) => {
    const sock = connect(port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no end of reply')); }, 10000);
    sock.on('connect', () => sock.write('GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n'));
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      const out = {};
      for (const line of Buffer.concat(chunks).toString().split('\n')) {
        const m = /^([a-z_]+(?:\{[^}]*\})?) (\d+)$/.exec(line);
        if (m) out[m[1]] = Number(m[2]);
      }
      resolve(out);
    });
  });
}

describe('quorvane-relay with -tokens', () => {
  const T1 = `t1-${randomBytes(12).toString('hex')}`;
  const T2 = `t2-${randomBytes(12).toString('hex')}`;
  const T3 = `t3-${randomBytes(12).toString('hex')}`;
  let dir; let file; let relay; let metricsPort; let app; let server;
  const clients = [];
  const peers = [];

  const writeTokens = (lines) => writeFileSync(file, `# test tokens\n${lines.join('\n')}\n`);
  const base = [`${T1}  team-* alice dave`, `${T2} alice bob dave  # second team`];

  // The real client with the token in the server URL's query.
  function client(token, subdomain, name) {
    const c = startClient({
      url: `http://127.0.0.1:${app.info.port}`,
      server: token === undefined ? server : `${server}/?token=${encodeURIComponent(token)}`,
      subdomain,
      name,
    });
    clients.push(c);
    return c;
  }
  const ready = (c) => c.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  async function refusedWith(c, reason) {
    await c.waitForLine(new RegExp(`servidor recusou: ${escape(reason)}$`), { timeoutMs: 15000 });
    await c.stop();
  }
  const local = () => `127.0.0.1:${app.info.port}`;

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'quorvane-tokens-'));
    file = path.join(dir, 'tokens');
    writeTokens(base);
    relay = await startRealRelay(['-tokens', file, '-takeover-wait', '5s', '-metrics', '127.0.0.1:0']);
    const m = await relay.waitForLine(/metrics on http:\/\/127\.0\.0\.1:\d+\/metrics/);
    metricsPort = Number(/127\.0\.0\.1:(\d+)\/metrics/.exec(relay.lines[m])[1]);
    app = await startNamedLocalApp('app');
    server = `http://127.0.0.1:${relay.info.port}`;
  });

  after(async () => {
    for (const p of peers) await p.close();
    for (const c of clients) await c.stop();
    await app?.stop();
    await relay?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the start-up line counts the tokens', () => {
    assert.equal(relay.count(new RegExp(`^2 client token\\(s\\) from ${escape(file)}; SIGHUP reads the file again$`)), 1,
      relay.log());
    assert.equal(relay.count(/WARN/), 0, relay.log());
  });

  test('refusals: no token, unknown token, a name outside the patterns', async () => {
    const before = await scrape(metricsPort);
    const cases = [
      [undefined, 'alice', 'ERROR:authentication required', ''],
      ['', 'alice', 'ERROR:authentication required', ''],
      ['nope', 'alice', 'ERROR:unknown token', ` \\(token=${fingerprint('nope')}\\)`],
      [T1, 'bob', 'ERROR:subdomain "bob" is not allowed for this token', ` \\(token=${fingerprint(T1)}\\)`],
      [T1, 'Team', 'ERROR:subdomain "team" is not allowed for this token', ` \\(token=${fingerprint(T1)}\\)`],
      [T2, 'team-1', 'ERROR:subdomain "team-1" is not allowed for this token', ` \\(token=${fingerprint(T2)}\\)`],
      [T1, 'bad_name', 'ERROR:invalid subdomain "bad_name": only letters a-z, digits and \'-\' are allowed',
        ` \\(token=${fingerprint(T1)}\\)`],
    ];
    for (const [token, subdomain, reason, who] of cases) {
      await refusedWith(client(token, subdomain, `refused-${subdomain}`), reason);
      const logged = new RegExp(`^tunnel refused to 127\\.0\\.0\\.1:\\d+${who}: ${escape(reason.slice('ERROR:'.length))}$`);
      assert.ok(relay.count(logged) >= 1, `${logged}\n${relay.log()}`);
    }
    // Counted by reason. (A client may have tried again before it stopped.)
    const after = await scrape(metricsPort);
    for (const [reason, n] of [['auth_required', 2], ['unknown_token', 1], ['not_allowed', 3], ['invalid', 1]]) {
      const key = `quorvane_relay_tunnel_refusals_total{reason="${reason}"}`;
      assert.ok((after[key] ?? 0) - (before[key] ?? 0) >= n, `${key}: ${before[key]} -> ${after[key]}`);
    }
    assert.equal(after['quorvane_relay_tunnel_refusals_total{reason="other"}'], undefined);
  });

  test('the token in -server gets a name: asked for, or one from the first pattern', async () => {
    const random = client(T1, undefined, 'client-random');
    await ready(random);
    const m = /Acesse via: (team-[a-z0-9]{8})\./.exec(random.messages().find((l) => l.includes('Acesse via')));
    assert.ok(m, random.log());
    assert.equal(await whoami(relay.info.port, `${m[1]}.localhost`), 'app\n');

    const named = client(T1, 'alice', 'client-alice');
    await ready(named);
    assert.equal(await whoami(relay.info.port, 'alice.localhost'), 'app\n');
    assert.equal(relay.count(new RegExp(`^tunnel "alice" granted to 127\\.0\\.0\\.1:\\d+ \\(token=${fingerprint(T1)}\\)$`)),
      1, relay.log());
  });

  test('the same token takes a name over at once; another token never does', async () => {
    const before = await scrape(metricsPort);
    // A live holder that answers every Ping and never comes back.
    const holder = await startTunnelClient({ server: `ws://127.0.0.1:${relay.info.port}/?token=${T1}`,
      subdomain: 'dave', local: local(), log: () => {} });
    peers.push(holder);
    assert.equal(holder.name, 'dave');

    const started = Date.now();
    const newcomer = client(T1, 'dave', 'client-dave');
    await ready(newcomer);
    // No Ping wait (the take-over wait is 5 s), and the holder is gone.
    assert.ok(Date.now() - started < 4000, `${Date.now() - started} ms`);
    const why = await Promise.race([holder.ended, new Promise((r) => setTimeout(() => r('still open'), 10000))]);
    assert.notEqual(why, 'still open');
    await relay.waitForLine(new RegExp(`tunnel "dave": taken over by 127\\.0\\.0\\.1:\\d+ with the same token `
      + `\\(token=${fingerprint(T1)}\\); the session from 127\\.0\\.0\\.1:\\d+ is closed$`));

    // Another token whose patterns allow the name: refused, the holder alive
    // or silent.
    const other = { server: `ws://127.0.0.1:${relay.info.port}/?token=${T2}`, subdomain: 'dave', local: local(),
      log: () => {} };
    await assert.rejects(startTunnelClient(other), (err) => err.refused === 'subdomain "dave" is in use');
    process.kill(newcomer.pid, 'SIGSTOP');
    try {
      const t0 = Date.now();
      await assert.rejects(startTunnelClient(other), (err) => err.refused === 'subdomain "dave" is in use');
      assert.ok(Date.now() - t0 < 3000, `${Date.now() - t0} ms`);
    } finally {
      process.kill(newcomer.pid, 'SIGCONT');
    }
    assert.equal(await whoami(relay.info.port, 'dave.localhost'), 'app\n');
    const after = await scrape(metricsPort);
    const delta = (k) => (after[k] ?? 0) - (before[k] ?? 0);
    assert.equal(delta('quorvane_relay_takeovers_total'), 1);
    assert.equal(delta('quorvane_relay_tunnel_refusals_total{reason="in_use"}'), 2);
    await newcomer.stop();
  });

  test('SIGHUP: a token added, a bad file kept out, a removed token\'s tunnel closed', async () => {
    await refusedWith(client(T3, 'carol', 'carol-before'), 'ERROR:unknown token');

    writeTokens([...base, `${T3} carol`]);
    process.kill(relay.pid, 'SIGHUP');
    await relay.waitForLine(new RegExp(`reload: 3 token\\(s\\) from ${escape(file)}$`));
    const carol = client(T3, 'carol', 'carol');
    await ready(carol);
    assert.equal(await whoami(relay.info.port, 'carol.localhost'), 'app\n');

    writeFileSync(file, `${T3} carol\nbroken a_b\n`);
    process.kill(relay.pid, 'SIGHUP');
    await relay.waitForLine(new RegExp(`reload: tokens file "${escape(file)}": line 2: invalid name pattern \\(word 2\\): `
      + 'only letters a-z, digits, \'-\' and a final \'\\*\' are allowed; the 3 token\\(s\\) in use are kept$'));
    assert.equal(await whoami(relay.info.port, 'carol.localhost'), 'app\n');
    // Columns swapped: refused, and the token stays out of the log (below).
    writeFileSync(file, `${T3} carol\ncarol ${T3}\n`);
    process.kill(relay.pid, 'SIGHUP');
    await relay.waitForLine(new RegExp(`reload: tokens file "${escape(file)}": line 2: the columns look swapped: `
      + 'word 1 is a name pattern and word 2 looks like a token; a line is the token first, then its name patterns; '
      + 'the 3 token\\(s\\) in use are kept$'));

    writeTokens(base);
    process.kill(relay.pid, 'SIGHUP');
    await relay.waitForLine(new RegExp(`reload: 2 token\\(s\\) from ${escape(file)}$`), );
    await relay.waitForLine(new RegExp(`tunnel "carol" closed: its token was removed \\(token=${fingerprint(T3)}\\)$`));
    // The client comes back for its name and is refused.
    await carol.waitForLine(/servidor recusou: ERROR:unknown token$/, { timeoutMs: 15000 });
    await carol.stop();
  });

  test('no log line holds a token', async () => {
    const secrets = [T1, T2, T3];
    const leaks = (lines) => lines.filter((l) => secrets.some((s) => l.includes(s)));
    assert.deepEqual(leaks(relay.lines), []);
    assert.ok(clients.length >= 10);
    let redacted = 0;
    for (const c of clients) {
      assert.deepEqual(leaks(c.lines), [], c.name);
      // The lines that show the server URL show it with the token hidden.
      const shown = c.lines.filter((l) => / (Servidor: http|Conectando ao servidor: ws):\/\//.test(l));
      assert.ok(shown.length >= 2, c.name);
      for (const l of shown) {
        if (l.includes('token=')) assert.match(l, /[?&]token=xxxxx(&|$)/, c.name);
      }
      redacted += shown.filter((l) => l.includes('token=xxxxx')).length;
    }
    assert.ok(redacted >= 10, `${redacted} lines showed a hidden token`);
  });
});
