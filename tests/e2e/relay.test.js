// quorvane-relay end to end: the real relay, the real client and the Node
// local application, with curl and raw sockets as public clients.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { request } from 'node:http';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import path from 'node:path';
import {
  startRealRelay, startNamedLocalApp, startClient, curl, curlStream, peersDir, rawExchange as raw,
} from './harness.js';
import { patternSha256 } from '../peers/pattern.js';

const WebSocket = createRequire(path.join(peersDir, 'package.json'))('ws');

// A client for `name` through `relay` to `app`, ready to serve.
async function tunnel(relay, app, subdomain, clientName = `client-${subdomain}`) {
  const client = startClient({
    url: `http://127.0.0.1:${app.info.port}`,
    server: `http://localhost:${relay.info.port}`,
    subdomain,
    name: clientName,
  });
  await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  return client;
}

// GET through the relay with a Host of our choosing; resolves {status, body}.
function get(port, host, path, { agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, headers: { Host: host }, agent }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('timeout')));
    req.end();
  });
}

describe('quorvane-relay with the quorvane client', () => {
  let relay; let appA; let appB; let clientA; let clientB; let base;

  before(async () => {
    relay = await startRealRelay(['-domain', 'localhost', '-takeover-wait', '1s']);
    appA = await startNamedLocalApp('app-a');
    appB = await startNamedLocalApp('app-b');
    clientA = await tunnel(relay, appA, 'alpha');
    clientB = await tunnel(relay, appB, 'beta');
    base = `http://alpha.localhost:${relay.info.port}`;
  });

  after(async () => {
    for (const p of [clientA, clientB, appA, appB, relay]) await p?.stop();
  });

  test('the client logs the public address, and the relay the grant', async () => {
    assert.ok(clientA.count(new RegExp(`^Túnel estabelecido! Acesse via: alpha\\.localhost:${relay.info.port}$`)) === 1,
      clientA.log());
    assert.equal(relay.count(/^tunnel "alpha" granted to 127\.0\.0\.1:\d+$/), 1, relay.log());
  });

  test('GET, POST and a chunked upload', async () => {
    const g = await curl([`${base}/`]);
    assert.equal(g.status, 0, g.stderr);
    assert.equal(g.stdout.toString(), 'hello from the local app\n');

    const p = await curl(['-X', 'POST', '--data-binary', 'abc=1&d=2', `${base}/echo`]);
    assert.equal(p.stdout.toString(), 'abc=1&d=2');

    const body = Buffer.alloc(300000, 7);
    const c = await curl(['-H', 'Transfer-Encoding: chunked', '--data-binary', '@-', `${base}/inspect`],
      { input: body });
    const info = JSON.parse(c.stdout.toString());
    assert.equal(info.bodyLength, body.length);
    assert.equal(info.bodySha256, createHash('sha256').update(body).digest('hex'));
    assert.ok(info.rawHeaders.includes(`alpha.localhost:${relay.info.port}`), 'Host passed on as sent');
  });

  test('a 100 MB download arrives whole', async () => {
    const size = 100 * 1000 * 1000;
    const hash = createHash('sha256');
    let got = 0;
    const r = await curlStream([`${base}/download?size=${size}`], (d) => { got += d.length; hash.update(d); });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(got, size);
    assert.equal(hash.digest('hex'), patternSha256(size));
  });

  test('a WebSocket upgrade goes through the whole chain', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${relay.info.port}/ws`, { headers: { Host: `alpha.localhost:${relay.info.port}` } });
    await once(ws, 'open');
    const replies = [];
    ws.on('message', (d) => replies.push(d.toString()));
    for (const m of ['one', 'two', 'x'.repeat(70000)]) ws.send(m);
    const deadline = Date.now() + 10000;
    while (replies.length < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(replies.map((r) => r.length), [3, 3, 70000]);
    ws.close();
  });

  test('a streamed reply arrives piece by piece', async () => {
    const arrivals = [];
    const r = await curlStream(['-N', `${base}/sse?n=4&ms=300`], (d) => {
      for (const m of d.toString().matchAll(/data: event (\d+)/g)) arrivals.push([Number(m[1]), Date.now()]);
    });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(arrivals.map((a) => a[0]), [1, 2, 3, 4]);
    // Each event left the application at least 300 ms after the one before:
    // had the relay held them back, they would arrive together.
    assert.ok(arrivals[3][1] - arrivals[0][1] >= 600, JSON.stringify(arrivals));
  });

  test('a close-delimited reply reaches its end', async () => {
    const reply = await raw(relay.info.port,
      `GET /close-delimited HTTP/1.1\r\nHost: alpha.localhost:${relay.info.port}\r\n\r\n`);
    assert.match(reply, /^HTTP\/1\.0 200 OK\r\n/);
    assert.ok(reply.endsWith('the body ends with the connection\n'), reply);
  });

  test('500 concurrent requests to two tunnels each reach their own application', async () => {
    const jobs = [];
    for (let i = 0; i < 500; i++) {
      const name = i % 2 ? 'beta' : 'alpha';
      jobs.push(get(relay.info.port, `${name}.localhost:${relay.info.port}`, '/whoami')
        .then((r) => [name, r]));
    }
    const results = await Promise.all(jobs);
    for (const [name, r] of results) {
      assert.equal(r.status, 200);
      assert.equal(r.body, name === 'alpha' ? 'app-a\n' : 'app-b\n');
    }
  });

  test('the relay answers for itself', async () => {
    const port = relay.info.port;
    const cases = [
      [`GET / HTTP/1.1\r\nHost: nobody.localhost:${port}\r\n\r\n`, 404, 'no tunnel named "nobody" here'],
      [`GET / HTTP/1.1\r\nHost: a.b.localhost\r\n\r\n`, 404, 'no tunnel named "a.b.localhost" here'],
      [`GET / HTTP/1.1\r\nHost: ${'n'.repeat(5000)}.localhost\r\n\r\n`, 404,
        `no tunnel named "${'n'.repeat(80)}"... (5000 bytes) here`],
      [`GET /healthz HTTP/1.1\r\nHost: localhost:${port}\r\n\r\n`, 200, 'ok'],
      [`GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`, 404, null],
      [`GET /connect HTTP/1.1\r\nHost: localhost\r\n\r\n`, 400, null],
      [`GET /connect HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
        + `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n`, 426, null],
      ['NONSENSE\r\n\r\n', 400, 'malformed request: malformed request line "NONSENSE"'],
      [`GET / HTTP/1.1\r\nHost: x\r\n${'X-Big: y\r\n'.repeat(8000)}\r\n`, 431, 'request head too large'],
    ];
    for (const [req, status, text] of cases) {
      const reply = await raw(port, req);
      assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), `${req.slice(0, 60)} -> ${reply.slice(0, 200)}`);
      assert.match(reply, /\r\nConnection: close\r\n/);
      assert.match(reply, /\r\nContent-Type: text\/plain; charset=utf-8\r\n/);
      if (text !== null) assert.ok(reply.endsWith(`\r\n\r\n${text}\n`), reply);
      if (status === 426) assert.match(reply, /\r\nSec-WebSocket-Version: 13\r\n/);
    }
  });

  test('a HEAD gets the head a GET gets, and no body', async () => {
    const port = relay.info.port;
    for (const [path, host] of [['/healthz', 'localhost'], ['/other', 'localhost'], ['/', 'nobody.localhost'],
      ['/', 'a.b.localhost']]) {
      const got = await raw(port, `GET ${path} HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
      const head = await raw(port, `HEAD ${path} HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
      assert.equal(head, got.slice(0, got.indexOf('\r\n\r\n') + 4), `HEAD ${path} (${host})`);
    }
  });

  test('invalid and taken names are refused; the holder keeps its name', async () => {
    for (const [asked, reason] of [
      ['bad_name', 'ERROR:invalid subdomain "bad_name": only letters a-z, digits and \'-\' are allowed'],
      ['www', 'ERROR:invalid subdomain "www": is reserved'],
      ['alpha', 'ERROR:subdomain "alpha" is in use'],
    ]) {
      const c = startClient({ url: `http://127.0.0.1:${appA.info.port}`, server: `http://localhost:${relay.info.port}`,
        subdomain: asked, name: `refused-${asked}` });
      await c.waitForLine(new RegExp(`servidor recusou: ${reason.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`), { timeoutMs: 15000 });
      await c.stop();
    }
    assert.equal((await get(relay.info.port, `alpha.localhost`, '/whoami')).body, 'app-a\n');
    assert.ok(relay.count(/^tunnel refused to 127\.0\.0\.1:\d+: subdomain "alpha" is in use$/) >= 1, relay.log());
  });

  test('a stalled public client does not slow another stream of the same tunnel', async () => {
    // Asks for 64 MiB and reads none of it: its stream's window fills and the
    // relay stops reading it, but the session goes on for everyone else.
    const stalled = connect(relay.info.port, '127.0.0.1');
    stalled.on('error', () => {});
    stalled.write(`GET /download?size=${64 << 20} HTTP/1.1\r\nHost: alpha.localhost\r\n\r\n`);
    stalled.pause();
    await once(stalled, 'readable');
    for (let i = 0; i < 20; i++) {
      const r = await get(relay.info.port, 'alpha.localhost', '/whoami');
      assert.equal(r.body, 'app-a\n');
    }
    const s = await curl([`${base}/download?size=${8 << 20}`], { timeoutMs: 20000 });
    assert.equal(s.stdout.length, 8 << 20);
    stalled.destroy();
  });
});

describe('take-over and drain', () => {
  test('a silent holder loses its name to a newcomer', async () => {
    const relay = await startRealRelay(['-takeover-wait', '1s']);
    const app = await startNamedLocalApp('app');
    const first = await tunnel(relay, app, 'gamma', 'first');
    try {
      process.kill(first.pid, 'SIGSTOP');  // alive but silent, as behind a dead network
      const second = await tunnel(relay, app, 'gamma', 'second');
      await relay.waitForLine(/^.{20}tunnel "gamma": its holder 127\.0\.0\.1:\d+ did not answer a Ping within 1s; the name is taken over$/);
      await relay.waitForLine(/^.{20}tunnel "gamma" ended after .*; \d+ stream\(s\), \d+ bytes in, \d+ bytes out$/);
      assert.equal((await get(relay.info.port, 'gamma.localhost', '/whoami')).body, 'app\n');
      await second.stop();
    } finally {
      try { process.kill(first.pid, 'SIGCONT'); } catch { /* gone */ }
      await first.stop();
      await app.stop();
      await relay.stop();
    }
  });

  test('SIGTERM lets open streams finish, refuses new tunnels, and exits 0', async () => {
    const relay = await startRealRelay(['-drain', '5s']);
    const app = await startNamedLocalApp('app', { quiet: false });
    const client = await tunnel(relay, app, 'delta');
    try {
      const slow = get(relay.info.port, 'delta.localhost', '/slow?ms=1500');
      await app.waitForLine(/GET \/slow\?ms=1500/);
      process.kill(relay.pid, 'SIGTERM');
      const r = await slow;
      assert.equal(r.status, 200);
      assert.equal(r.body, 'slow reply\n');
      const { code } = await relay.exited;
      assert.equal(code, 0, relay.log());
      assert.equal(relay.count(/^stopping: Go Away sent to 1 tunnel\(s\)/), 1, relay.log());
      assert.equal(relay.count(/^stopped \(0 connection\(s\) still open were closed\)$/), 1, relay.log());
    } finally {
      await client.stop();
      await app.stop();
      await relay.stop();
    }
  });
});

describe('quorvane-relay with an independent tunnel client (npm ws + libp2p-yamux)', () => {
  test('serves it as it serves quorvane', async () => {
    const { startTunnelClient } = await import('../peers/tunnel_client.js');
    const relay = await startRealRelay();
    const app = await startNamedLocalApp('peer-app');
    const server = `ws://127.0.0.1:${relay.info.port}`;
    const local = `127.0.0.1:${app.info.port}`;
    const tunnels = [];
    try {
      const named = await startTunnelClient({ server, subdomain: 'Peer', local });
      tunnels.push(named);
      assert.equal(named.name, 'peer');
      const random = await startTunnelClient({ server, subdomain: '', local });
      tunnels.push(random);
      assert.match(random.name, /^[a-z0-9]{8}$/);
      await assert.rejects(startTunnelClient({ server, subdomain: 'peer', local }),
        (err) => err.refused === 'subdomain "peer" is in use');

      for (const name of [named.name, random.name]) {
        const host = `${name}.localhost:${relay.info.port}`;
        assert.equal((await get(relay.info.port, host, '/whoami')).body, 'peer-app\n');
        const body = Buffer.alloc(200000, 3);
        const p = await curl(['-H', `Host: ${host}`, '--data-binary', '@-', `http://127.0.0.1:${relay.info.port}/echo`],
          { input: body });
        assert.ok(p.stdout.equals(body));
        const reply = await raw(relay.info.port, `GET /close-delimited HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
        assert.ok(reply.endsWith('the body ends with the connection\n'), reply);
      }
    } finally {
      for (const t of tunnels) await t.close();
      await app.stop();
      await relay.stop();
    }
  });
});
