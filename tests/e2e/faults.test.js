// Faults a long-running client meets: a stream whose reader stops while
// others run at full speed, running out of descriptors, a relay that sends
// garbage or stalls in the middle of a frame, a public client that trickles
// its head, a local application that resets connections. Each fault must end
// only what it touches, with its error line, and the client must keep
// serving.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { once } from 'node:events';
import { readFileSync, readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startRelay, prepareRelay, startClient, curl, peersDir } from './harness.js';

const require = createRequire(path.join(peersDir, 'package.json'));
const { WebSocketServer } = require('ws');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU seconds (user + system) and resident memory of a process.
function procStat(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(f[11]) + Number(f[12]);
  const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  return { cpu: ticks / 100, rss };
}

// Open descriptors of a process.
const fdCount = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// A local application under the test's control:
//   /bytes?n=N     N bytes, written as fast as the reader takes them
//   /sink          reads the whole body, answers its length
//   /stall         never reads its body and never answers (until release())
//   /reset         resets the connection once the head is in
//   /              "ok"
async function startApp() {
  const held = new Set();
  // Each /bytes reply: bytes handed to the socket so far, and whether the
  // writer waits for the socket to drain (the path toward the reader is full).
  const downloads = [];
  const srv = createServer((req, res) => {
    const url = new URL(req.url, 'http://local');
    switch (url.pathname) {
      case '/bytes': {
        let left = Number(url.searchParams.get('n'));
        res.writeHead(200, { 'Content-Length': String(left) });
        const chunk = Buffer.alloc(64 * 1024, 0x61);
        const state = { written: 0, waiting: false };
        downloads.push(state);
        const pump = () => {
          state.waiting = false;
          while (left > 0) {
            const n = Math.min(left, chunk.length);
            left -= n;
            state.written += n;
            if (!res.write(chunk.subarray(0, n))) { state.waiting = true; res.once('drain', pump); return; }
          }
          res.end();
        };
        pump();
        break;
      }
      case '/sink': {
        let n = 0;
        req.on('data', (d) => { n += d.length; });
        req.on('end', () => res.end(String(n)));
        break;
      }
      case '/stall':
        req.pause();
        held.add(res);
        res.on('close', () => held.delete(res));
        break;
      case '/reset':
        req.socket.resetAndDestroy();
        break;
      default:
        req.resume();
        res.end('ok');
    }
  });
  // An idle kept-alive connection holds its call (and its descriptors) until
  // the application closes it; a short timeout lets the tests count them.
  srv.keepAliveTimeout = 500;
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  return {
    port: srv.address().port,
    held,
    downloads,
    release() { for (const res of held) res.socket?.destroy(); held.clear(); },
    async stop() { this.release(); srv.closeAllConnections(); srv.close(); },
  };
}

// A raw public connection to the relay's public port.
async function rawPublic(port) {
  const s = connect(port, '127.0.0.1');
  await once(s, 'connect');
  return s;
}

// Relay + controllable local app + client, for the tests that need a real relay.
async function startSetup(subdomain) {
  const app = await startApp();
  const relay = await startRelay(['--quiet']);
  // A sanitized build keeps freed memory in quarantine; a small one keeps the
  // resident figures about the client's own memory.
  const asan = `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ''}detect_leaks=0:quarantine_size_mb=8`;
  const client = startClient({ url: `http://127.0.0.1:${app.port}`, server: `http://127.0.0.1:${relay.info.port}`,
    subdomain, env: { ASAN_OPTIONS: asan } });
  await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  return {
    app, relay, client, publicUrl: `http://127.0.0.1:${relay.info.publicPort}`,
    async stop() { await this.client.stop(); await this.relay.stop(); await this.app.stop(); },
  };
}

const sessionLoss = /^Conexão perdida: /;

describe('faults', { concurrency: false }, () => {
  let t;
  before(async () => { t = await startSetup('faults'); });
  after(async () => { await t?.stop(); });

  test('no head-of-line blocking: a stalled upload and a stalled download leave other streams at full speed',
    { timeout: 120000 }, async () => {
      const big = 32 * 1024 * 1024;
      // Upload direction: the local application stops reading one stream's body.
      const stalledUpload = await rawPublic(t.relay.info.publicPort);
      stalledUpload.on('error', () => {});
      stalledUpload.write(`POST /stall HTTP/1.1\r\nHost: x\r\nContent-Length: ${big}\r\n\r\n`);
      let uploaded = 0;
      const pushUpload = () => {
        while (uploaded < big && stalledUpload.write(Buffer.alloc(64 * 1024))) uploaded += 64 * 1024;
      };
      stalledUpload.on('drain', pushUpload);
      pushUpload();
      // Download direction: a public client that never reads its reply.
      const downloadsBefore = t.app.downloads.length;
      const stalledDownload = await rawPublic(t.relay.info.publicPort);
      stalledDownload.on('error', () => {});
      stalledDownload.pause();
      stalledDownload.write(`GET /bytes?n=${big} HTTP/1.1\r\nHost: x\r\n\r\n`);
      // Wait until both have filled every window and buffer on their way: each
      // writer is blocked (its socket does not drain) and its count has not
      // moved for a while. A busy machine only makes this take longer.
      const still = 500;
      let last = null;
      let since = Date.now();
      const deadline = Date.now() + 60000;
      for (;;) {
        const down = t.app.downloads[downloadsBefore];
        const blocked = t.app.held.size === 1 && stalledUpload.writableLength > 0 && down?.waiting;
        const now = `${uploaded}/${down?.written}`;
        if (now !== last) { last = now; since = Date.now(); }
        if (blocked && Date.now() - since >= still) break;
        assert.ok(Date.now() < deadline, `the stalled streams never filled up (${now}, held ${t.app.held.size})`);
        await sleep(50);
      }

      // Meanwhile other streams move 16 MiB each way.
      const n = 16 * 1024 * 1024;
      const down = await curl(['-o', '/dev/null', '-w', '%{size_download}', `${t.publicUrl}/bytes?n=${n}`], { timeoutMs: 60000 });
      assert.equal(down.status, 0, down.stderr);
      assert.equal(down.stdout.toString(), String(n));
      const up = await curl(['--data-binary', '@-', '-H', 'Content-Type: application/octet-stream', `${t.publicUrl}/sink`],
        { timeoutMs: 60000, input: Buffer.alloc(n, 0x62) });
      assert.equal(up.status, 0, up.stderr);
      assert.equal(up.stdout.toString(), String(n));

      // The stalled streams are still open, bounded by their windows.
      assert.ok(uploaded < big, `the stalled upload was taken whole (${uploaded} bytes)`);
      assert.ok(t.app.downloads[downloadsBefore].written < big, 'the stalled download was written whole');
      assert.equal(t.app.held.size, 1);
      stalledUpload.destroy();
      stalledDownload.destroy();
      t.app.release();
      assert.equal(t.client.count(sessionLoss), 0, t.client.log());
    });

  test('public clients sending one head byte a second hold nothing up; an oversized head is cut at the limit',
    { timeout: 90000 }, async () => {
      const before = procStat(t.client.pid);
      // Twenty public clients, each sending its head at one byte a second for
      // five seconds, while an ordinary request is served every second.
      const head = 'GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ';
      const slow = [];
      for (let i = 0; i < 20; i++) {
        const s = await rawPublic(t.relay.info.publicPort);
        s.on('error', () => {});
        slow.push(s);
      }
      for (let second = 0; second < 5; second++) {
        for (const s of slow) s.write(head[second]);
        const started = Date.now();
        const r = await curl([`${t.publicUrl}/`], { timeoutMs: 10000 });
        assert.equal(r.status, 0, r.stderr);
        assert.equal(r.stdout.toString(), 'ok');
        await sleep(Math.max(0, 1000 - (Date.now() - started)));
      }
      const slowStat = procStat(t.client.pid);
      assert.ok(slowStat.rss - before.rss < 16 * 1024 * 1024, `client grew by ${slowStat.rss - before.rss} bytes`);
      // Cut in the middle of the request line: each of those calls ends with its line.
      for (const s of slow) s.destroy();
      await t.client.waitForLine(/^\S+ \S+ Erro ao ler requisição do stream: malformed HTTP request "GET \/"$/,
        { count: 20, timeoutMs: 20000 });

      // A head of 2 MiB, sent at once: read up to the 1 MiB limit, then the
      // stream alone ends.
      const big = await rawPublic(t.relay.info.publicPort);
      big.on('error', () => {});
      big.write('GET / HTTP/1.1\r\nHost: x\r\nX-Big: ');
      big.write(Buffer.alloc(2 * 1024 * 1024, 0x7a));
      await t.client.waitForLine(/^\S+ \S+ Erro ao ler requisição do stream: request header too large$/,
        { timeoutMs: 30000 });
      const afterStat = procStat(t.client.pid);
      assert.ok(afterStat.rss - before.rss < 32 * 1024 * 1024, `client grew by ${afterStat.rss - before.rss} bytes`);
      big.destroy();
      const r = await curl([`${t.publicUrl}/`]);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(t.client.count(/^Erro ao ler requisição do stream: /), 21, t.client.log());
      assert.equal(t.client.count(sessionLoss), 0, t.client.log());
    });

  test('a local application that resets connections ends only those streams', { timeout: 60000 }, async () => {
    const fdsBefore = fdCount(t.client.pid);
    const linesBefore = t.client.lines.length;
    // The reset ends the handler's copy from the application; the call then
    // waits for the relay's side of the stream, which ends when each public
    // client gives up (after 3 s here). No reply byte reaches them.
    const reset = [];
    for (let i = 0; i < 5; i++) reset.push(curl([`${t.publicUrl}/reset`], { timeoutMs: 3000 }));
    const ok = await curl([`${t.publicUrl}/`]);
    assert.equal(ok.status, 0, ok.stderr);
    assert.equal(ok.stdout.toString(), 'ok');
    for (const r of await Promise.all(reset)) {
      assert.notEqual(r.status, 0, 'a reset connection cannot give a reply');
      assert.equal(r.stdout.length, 0);
    }
    // Every one of those calls ends and releases its descriptors.
    const deadline = Date.now() + 10000;
    while (fdCount(t.client.pid) > fdsBefore && Date.now() < deadline) await sleep(100);
    assert.ok(fdCount(t.client.pid) <= fdsBefore, `descriptors ${fdsBefore} -> ${fdCount(t.client.pid)}`);
    // A failed copy is no error of the handler: no line.
    assert.deepEqual(t.client.lines.slice(linesBefore), []);
    assert.ok(!t.client.hasExited());
  });

  test('descriptor exhaustion: further streams get the 502 reply, the client recovers and does not spin',
    { timeout: 120000 }, async () => {
      const [soft, hard] = /Max open files\s+(\S+)\s+(\S+)/.exec(readFileSync(`/proc/${t.client.pid}/limits`, 'utf8')).slice(1);
      const limit = fdCount(t.client.pid) + 40;
      const limited = spawnSync('prlimit', [`--pid=${t.client.pid}`, `--nofile=${limit}:${hard}`]);
      assert.equal(limited.status, 0, limited.stderr?.toString());
      const linesBefore = t.client.lines.length;
      const held = [];
      const statuses = [];
      try {
        // More held requests than descriptors: each one served holds a local connection.
        for (let i = 0; i < 70; i++) {
          const s = await rawPublic(t.relay.info.publicPort);
          s.on('error', () => {});
          let reply = '';
          s.on('data', (d) => {
            const had = /^HTTP\/1\.1 (\d{3})/.test(reply);
            reply += d;
            const m = /^HTTP\/1\.1 (\d{3})/.exec(reply);
            if (m && !had) statuses.push(m[1]);
          });
          s.write('GET /stall HTTP/1.1\r\nHost: x\r\n\r\n');
          held.push(s);
        }
        await t.client.waitForLine(/^\S+ \S+ Erro ao conectar na app local \(127\.0\.0\.1:\d+\): dial tcp 127\.0\.0\.1:\d+: .*too many open files/i,
          { timeoutMs: 20000 });
        const deadline = Date.now() + 20000;
        while (t.app.held.size + statuses.length < 70 && Date.now() < deadline) await sleep(100);
        assert.equal(t.app.held.size + statuses.length, 70, `held ${t.app.held.size}, answered ${statuses}`);
        assert.ok(statuses.length > 0 && statuses.every((c) => c === '502'), `statuses ${statuses}`);
        assert.ok(t.app.held.size > 0, 'no request reached the local application');
        // One line per refused stream, and nothing else.
        const added = t.client.messages().slice(linesBefore);
        assert.equal(added.length, statuses.length, added.join('\n'));
        assert.ok(added.every((m) => /^Erro ao conectar na app local /.test(m)), added.join('\n'));

        // Held at the limit, the client waits without spinning.
        const a = procStat(t.client.pid);
        await sleep(2000);
        const b = procStat(t.client.pid);
        assert.ok(b.cpu - a.cpu < 0.5, `client used ${b.cpu - a.cpu} s of CPU while idle at the limit`);
      } finally {
        for (const s of held) s.destroy();
        t.app.release();
      }
      try {
        // Descriptors come back, under the same limit: every request is served again.
        let served = 0;
        for (let i = 0; i < 30 && served < 10; i++) {
          const r = await curl([`${t.publicUrl}/`], { timeoutMs: 10000 });
          if (r.status === 0 && r.stdout.toString() === 'ok') served++;
          else await sleep(200);
        }
        assert.equal(served, 10);
        assert.ok(!t.client.hasExited());
        assert.equal(t.client.count(sessionLoss), 0, t.client.log());
      } finally {
        spawnSync('prlimit', [`--pid=${t.client.pid}`, `--nofile=${soft}:${hard}`]);
      }
    });

  test('a lost session ends the calls that wait on silent local connections', { timeout: 60000 }, async () => {
    // Requests that the local application holds without answering, their
    // public clients still connected.
    const held = [];
    for (let i = 0; i < 10; i++) {
      const s = await rawPublic(t.relay.info.publicPort);
      s.on('error', () => {});
      s.write('GET /stall HTTP/1.1\r\nHost: x\r\n\r\n');
      held.push(s);
    }
    let deadline = Date.now() + 10000;
    while (t.app.held.size < 10 && Date.now() < deadline) await sleep(50);
    assert.equal(t.app.held.size, 10);
    const fdsHeld = fdCount(t.client.pid);

    // The relay goes away and comes back on the same ports.
    const { port, publicPort } = t.relay.info;
    const next = prepareRelay(['--quiet', '--port', String(port), '--public-port', String(publicPort)]);
    await next.loaded();
    await t.relay.stop('SIGKILL');
    t.relay = next;
    await t.relay.listen();
    await t.client.waitForLine(/Aguardando requisições/, { count: 2, timeoutMs: 20000 });

    // Nothing those calls' applications send could reach anyone: they end and
    // close their local connections.
    deadline = Date.now() + 10000;
    while (t.app.held.size > 0 && Date.now() < deadline) await sleep(50);
    assert.equal(t.app.held.size, 0, 'local connections left open after the session ended');
    assert.ok(fdCount(t.client.pid) <= fdsHeld - 10, `descriptors ${fdsHeld} -> ${fdCount(t.client.pid)}`);
    for (const s of held) s.destroy();
    const r = await curl([`${t.publicUrl}/`]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.toString(), 'ok');
  });
});

// A scripted relay: grants the tunnel, then does what `after` says with the
// raw socket of the WebSocket connection.
async function startFakeRelay(afterGrant) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/connect' });
  await once(wss, 'listening');
  const conns = [];
  wss.on('connection', (ws) => {
    conns.push(ws);
    ws.on('error', () => {});
    ws.send('CONNECTED:fault', () => afterGrant(ws, conns.length));
  });
  return {
    port: wss.address().port,
    conns,
    async stop() { for (const ws of wss.clients) ws.terminate(); wss.close(); },
  };
}

describe('relay faults', { concurrency: true }, () => {
  test('garbage after the grant ends the session with a Yamux error; the client reconnects',
    { timeout: 60000 }, async () => {
      const relay = await startFakeRelay((ws) => ws.send(Buffer.from('this is no yamux frame')));
      const client = startClient({ url: 'http://127.0.0.1:9', server: `http://127.0.0.1:${relay.port}`, subdomain: 'g' });
      try {
        await client.waitForLine(/Tentando reconexão 1\/3 em 2s\.\.\./, { timeoutMs: 20000 });
        await client.waitForLine(/Conectando ao servidor: /, { count: 2, timeoutMs: 10000 });
        // 't' (116) where the version byte belongs.
        const msgs = client.messages();
        assert.ok(msgs.includes('[ERR] yamux: Invalid protocol version: 116'), client.log());
        assert.ok(msgs.includes('Conexão perdida: sessão encerrada: invalid protocol version'), client.log());
        assert.ok(!client.hasExited());
      } finally {
        await client.stop();
        await relay.stop();
      }
    });

  test('a relay that stalls mid-frame: no spinning; the keep-alive ends the session and the client reconnects',
    { timeout: 120000 }, async () => {
      // A binary frame announcing 100 payload bytes, and 5 of them.
      const relay = await startFakeRelay((ws, n) => {
        if (n === 1) ws._socket.write(Buffer.from([0x82, 100, 0, 1, 2, 3, 4]));
      });
      const client = startClient({ url: 'http://127.0.0.1:9', server: `http://127.0.0.1:${relay.port}`, subdomain: 's' });
      try {
        await client.waitForLine(/Aguardando requisições/, { timeoutMs: 20000 });
        const a = procStat(client.pid);
        await sleep(3000);
        const b = procStat(client.pid);
        assert.ok(b.cpu - a.cpu < 0.5, `client used ${b.cpu - a.cpu} s of CPU while stalled`);
        // Ping every 30 s, 10 s for the reply.
        await client.waitForLine(/ Conexão perdida: sessão encerrada: keepalive timeout$/, { timeoutMs: 60000 });
        assert.ok(client.messages().includes('[ERR] yamux: keepalive failed: i/o deadline reached'), client.log());
        await client.waitForLine(/Conectando ao servidor: /, { count: 2, timeoutMs: 10000 });
        assert.ok(!client.hasExited());
      } finally {
        await client.stop();
        await relay.stop();
      }
    });
});
