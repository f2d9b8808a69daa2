// Public requests through the whole tunnel: curl (or a Node client) -> relay
// public port -> Yamux stream over the WebSocket -> the client binary -> the
// local application, and back.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { request } from 'node:http';
import { connect, createServer as createNetServer } from 'node:net';
import { once } from 'node:events';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startTunnel, startRelay, startClient, freePort, curl, curlStream, peersDir } from './harness.js';
import { patternSha256 } from '../peers/pattern.js';

const require = createRequire(path.join(peersDir, 'package.json'));
const WebSocket = require('ws');

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

describe('requests through the tunnel', () => {
  let t;
  let dir;
  before(async () => {
    t = await startTunnel();
    dir = mkdtempSync(path.join(tmpdir(), 'quorvane-e2e-'));
  });
  after(async () => {
    await t?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('GET', async () => {
    const r = await curl(['-i', `${t.publicUrl}/`]);
    assert.equal(r.status, 0, r.stderr);
    const text = r.stdout.toString();
    assert.match(text, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(text.endsWith('\r\n\r\nhello from the local app\n'), text);
  });

  test('POST with a body, seen whole by the local application and echoed', async () => {
    const body = randomBytes(300 * 1024);
    const file = path.join(dir, 'body.bin');
    writeFileSync(file, body);
    const seen = await curl(['--data-binary', `@${file}`, '-H', 'Content-Type: application/x-test',
      `${t.publicUrl}/inspect?x=1`]);
    assert.equal(seen.status, 0, seen.stderr);
    const info = JSON.parse(seen.stdout.toString());
    assert.equal(info.method, 'POST');
    assert.equal(info.url, '/inspect?x=1');
    assert.equal(info.bodyLength, body.length);
    assert.equal(info.bodySha256, sha256(body));

    const echo = await curl(['--data-binary', `@${file}`, `${t.publicUrl}/echo`]);
    assert.equal(echo.status, 0, echo.stderr);
    assert.ok(echo.stdout.equals(body), 'echoed body differs');
  });

  test('chunked upload', async () => {
    const body = randomBytes(1024 * 1024 + 17);
    const file = path.join(dir, 'chunked.bin');
    writeFileSync(file, body);
    const r = await curl(['-H', 'Transfer-Encoding: chunked', '--data-binary', `@${file}`, `${t.publicUrl}/inspect`]);
    assert.equal(r.status, 0, r.stderr);
    const info = JSON.parse(r.stdout.toString());
    assert.equal(info.bodyLength, body.length);
    assert.equal(info.bodySha256, sha256(body));
    const echo = await curl(['-H', 'Transfer-Encoding: chunked', '--data-binary', `@${file}`, `${t.publicUrl}/echo`]);
    assert.equal(echo.status, 0, echo.stderr);
    assert.ok(echo.stdout.equals(body), 'echoed chunked body differs');
  });

  test('100 MB download, verified by checksum', async (tc) => {
    const size = 100 * 1024 * 1024;
    const h = createHash('sha256');
    let got = 0;
    const started = Date.now();
    const r = await curlStream([`${t.publicUrl}/download?size=${size}`], (d) => { h.update(d); got += d.length; },
      { timeoutMs: 180000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(got, size);
    assert.equal(h.digest('hex'), patternSha256(size));
    tc.diagnostic(`100 MB in ${Date.now() - started} ms`);
  });

  test('WebSocket upgrade with messages both ways', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${t.relay.info.publicPort}/ws`);
    await once(ws, 'open');
    const received = [];
    const wanted = 4;
    const done = new Promise((resolve, reject) => {
      ws.on('message', (data, isBinary) => {
        received.push({ data: Buffer.from(data), isBinary });
        if (received.length === wanted) resolve();
      });
      ws.on('error', reject);
      ws.on('close', () => reject(new Error('closed early')));
    });
    const big = randomBytes(200 * 1024);
    ws.send('hello through the tunnel');
    ws.send(Buffer.from([0, 1, 2, 255]), { binary: true });
    ws.send(big, { binary: true });
    ws.send('last');
    await done;
    assert.equal(received[0].data.toString(), 'hello through the tunnel');
    assert.equal(received[0].isBinary, false);
    assert.deepEqual([...received[1].data], [0, 1, 2, 255]);
    assert.equal(received[1].isBinary, true);
    assert.ok(received[2].data.equals(big));
    assert.equal(received[3].data.toString(), 'last');
    ws.close(1000);
    await once(ws, 'close');
  });

  test('SSE reply arrives piece by piece', async () => {
    // The application sends each event only when the test releases it, and
    // the test releases the next one only once the last has reached curl: a
    // relay that held events back (until the end, or until more came) never
    // gets past the first. No timing is assumed; each wait has a deadline.
    const n = 5;
    const key = `sse-${process.pid}-${Date.now()}`;
    let text = '';
    let events = 0;
    let wake = () => {};
    const finished = curlStream(['-N', `${t.publicUrl}/sse?n=${n}&step=${key}`], (d) => {
      text += d.toString();
      events = (text.match(/\n\n/g) ?? []).length;
      wake();
    });
    const until = async (what, check, ms = 20000) => {
      const deadline = Date.now() + ms;
      while (!(await check())) {
        assert.ok(Date.now() < deadline, `timed out waiting for ${what}; received so far: ${JSON.stringify(text)}`);
        await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 50); });
      }
    };
    const release = async () => {
      const r = await fetch(`http://127.0.0.1:${t.app.info.port}/sse-next?key=${key}`);
      return (await r.text()) === 'released\n';
    };
    for (let i = 1; i <= n; i++) {
      await until(`the application to wait with event ${i}`, release);
      await until(`event ${i} to reach the public client`, () => events >= i);
      assert.equal(events, i, 'an event arrived before it was released');
    }
    const r = await finished;
    assert.equal(r.status, 0, r.stderr);
    assert.equal(events, n, text);
    for (let i = 1; i <= n; i++) assert.match(text, new RegExp(`id: ${i}\ndata: event ${i} at \\d+\n\n`));
  });

  test('a public client that half-closes after its request still gets the whole reply', async () => {
    const sock = connect({ port: t.relay.info.publicPort, host: '127.0.0.1', allowHalfOpen: true });
    await once(sock, 'connect');
    const parts = [];
    sock.on('data', (d) => parts.push(d));
    const ended = once(sock, 'end');
    sock.end('GET /download?size=300000 HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n');
    await ended;
    sock.destroy();
    const reply = Buffer.concat(parts);
    const headEnd = reply.indexOf('\r\n\r\n');
    assert.ok(headEnd > 0);
    assert.match(reply.subarray(0, headEnd).toString(), /^HTTP\/1\.1 200 OK\r\n[^]*Content-Length: 300000/);
    const body = reply.subarray(headEnd + 4);
    assert.equal(body.length, 300000);
    assert.equal(sha256(body), patternSha256(300000));
  });

  test('500 concurrent requests all answered correctly', async () => {
    const total = 500;
    const one = (i) => new Promise((resolve, reject) => {
      const body = `request ${i} ${'x'.repeat(i)}`;
      const req = request({
        host: '127.0.0.1', port: t.relay.info.publicPort, method: 'POST', path: `/inspect?i=${i}`,
        agent: false, headers: { 'Content-Length': Buffer.byteLength(body), Connection: 'close' },
      }, (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ i, status: res.statusCode, body: Buffer.concat(parts).toString(), sent: body }));
        res.on('error', reject);
      });
      req.setTimeout(60000, () => req.destroy(new Error(`request ${i} timed out`)));
      req.on('error', reject);
      req.end(body);
    });
    const results = await Promise.all(Array.from({ length: total }, (_, i) => one(i)));
    for (const r of results) {
      assert.equal(r.status, 200, `request ${r.i}`);
      const info = JSON.parse(r.body);
      assert.equal(info.url, `/inspect?i=${r.i}`);
      assert.equal(info.bodyLength, Buffer.byteLength(r.sent));
      assert.equal(info.bodySha256, sha256(r.sent));
    }
  });
});

// A reply whose end is marked only by the end of the connection (HTTP/1.0,
// no length): the application sends it and ends its side while still
// reading. The public client must get the whole body and the end of the
// connection at once, not when something times out.
describe('replies delimited by the end of the connection', () => {
  const body = Buffer.alloc(200 * 1024);
  for (let i = 0; i < body.length; i++) body[i] = (i * 31 + (i >> 10)) & 0xff;
  let app;
  let appEnds = 0; // local connections whose other end (the client) closed
  let relay;
  let client;
  before(async () => {
    app = createNetServer({ allowHalfOpen: true }, (sock) => {
      let head = '';
      let answered = false;
      sock.on('data', (d) => {
        if (answered) return;
        head += d.toString('latin1');
        if (!head.includes('\r\n\r\n')) return;
        answered = true;
        sock.write('HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n');
        sock.end(body); // the end of the reply; the reading side stays open
      });
      sock.on('end', () => { appEnds++; });
      sock.on('error', () => {});
    });
    app.listen(0, '127.0.0.1');
    await once(app, 'listening');
    relay = await startRelay();
    client = startClient({ url: `http://127.0.0.1:${app.address().port}`, server: `http://127.0.0.1:${relay.info.port}`,
      subdomain: 'closing' });
    await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  });
  after(async () => {
    await client?.stop();
    await relay?.stop();
    app?.close();
  });

  // Nothing in the path has an idle limit below this; the old behaviour
  // (the stream kept open until the relay's side ended) waits forever.
  const prompt = 10000;

  test('a raw public client gets the whole body and the end, while its own side stays open', async () => {
    const endsBefore = appEnds;
    const sock = connect({ port: relay.info.publicPort, host: '127.0.0.1', allowHalfOpen: true });
    await once(sock, 'connect');
    const parts = [];
    sock.on('data', (d) => parts.push(d));
    const started = Date.now();
    sock.write('GET /old HTTP/1.0\r\nHost: example\r\n\r\n');
    const ended = once(sock, 'end');
    const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('no end of the reply')), prompt).unref());
    await Promise.race([ended, timer]);
    const elapsed = Date.now() - started;
    const reply = Buffer.concat(parts);
    const headEnd = reply.indexOf('\r\n\r\n');
    assert.equal(reply.subarray(0, headEnd).toString(), 'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream');
    assert.ok(reply.subarray(headEnd + 4).equals(body), `body of ${reply.length - headEnd - 4} bytes differs`);
    assert.ok(elapsed < prompt, `${elapsed} ms`);
    // Our side ends too; the whole chain closes down to the application.
    sock.end();
    const deadline = Date.now() + prompt;
    while (appEnds === endsBefore && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.equal(appEnds, endsBefore + 1, 'the application never saw the end of its connection');
    sock.destroy();
  });

  test('curl gets the whole body and ends at once', async () => {
    const started = Date.now();
    const r = await curl([`http://127.0.0.1:${relay.info.publicPort}/old`], { timeoutMs: prompt * 3 });
    const elapsed = Date.now() - started;
    assert.equal(r.status, 0, r.stderr);
    assert.ok(r.stdout.equals(body), `body of ${r.stdout.length} bytes differs`);
    assert.ok(elapsed < prompt, `${elapsed} ms`);
    assert.equal(client.count(/Erro/), 0, client.log());
  });
});

describe('local application down', () => {
  let relay;
  let client;
  let deadPort;
  before(async () => {
    deadPort = await freePort();
    relay = await startRelay();
    client = startClient({ url: `http://127.0.0.1:${deadPort}`, server: `http://127.0.0.1:${relay.info.port}` });
    await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  });
  after(async () => {
    await client?.stop();
    await relay?.stop();
  });

  test('the public client gets exactly the 94-byte 502 reply', async () => {
    const sock = connect(relay.info.publicPort, '127.0.0.1');
    await once(sock, 'connect');
    sock.write('GET /anything HTTP/1.1\r\nHost: example\r\n\r\n');
    const parts = [];
    sock.on('data', (d) => parts.push(d));
    await once(sock, 'end');
    sock.destroy();
    const got = Buffer.concat(parts);
    const want = Buffer.from('HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n' +
      '502 Bad Gateway: Aplicação local inacessível', 'utf8');
    assert.equal(got.length, 94, JSON.stringify(got.toString()));
    assert.ok(got.equals(want), JSON.stringify(got.toString()));
    await client.waitForLine(new RegExp(`Erro ao conectar na app local \\(127\\.0\\.0\\.1:${deadPort}\\): .+`));
  });
});
