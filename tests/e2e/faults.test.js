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
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startRelay, startClient, curl, peersDir } from './harness.js';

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

// A local application under the test's control:
//   /bytes?n=N     N bytes, written as fast as the reader takes them
//   /sink          reads the whole body, answers its length
//   /stall         never reads its body and never answers (until release())
//   /reset         resets the connection once the head is in
//   /              "ok"
async function startApp() {
  const held = new Set();
  const srv = createServer((req, res) => {
    const url = new URL(req.url, 'http://local');
    switch (url.pathname) {
      case '/bytes': {
        let left = Number(url.searchParams.get('n'));
        res.writeHead(200, { 'Content-Length': String(left) });
        const chunk = Buffer.alloc(64 * 1024, 0x61);
        const pump = () => {
          while (left > 0) {
            const n = Math.min(left, chunk.length);
            left -= n;
            if (!res.write(chunk.subarray(0, n))) { res.once('drain', pump); return; }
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
  srv.keepAliveTimeout = 0;
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  return {
    port: srv.address().port,
    held,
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
  const client = startClient({ url: `http://127.0.0.1:${app.port}`, server: `http://127.0.0.1:${relay.info.port}`, subdomain });
  await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  return {
    app, relay, client, publicUrl: `http://127.0.0.1:${relay.info.publicPort}`,
    async stop() { await client.stop(); await relay.stop(); await app.stop(); },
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
      const stalledDownload = await rawPublic(t.relay.info.publicPort);
      stalledDownload.on('error', () => {});
      stalledDownload.pause();
      stalledDownload.write(`GET /bytes?n=${big} HTTP/1.1\r\nHost: x\r\n\r\n`);
      await sleep(1000);  // let both fill every window and buffer on their way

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
      assert.equal(t.app.held.size, 1);
      stalledUpload.destroy();
      stalledDownload.destroy();
      t.app.release();
      assert.equal(t.client.count(sessionLoss), 0, t.client.log());
    });

  test('a public client trickling its head holds nothing up; an endless head is cut at the limit',
    { timeout: 60000 }, async () => {
      const slow = await rawPublic(t.relay.info.publicPort);
      slow.on('error', () => {});
      const head = 'GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ';
      const started = Date.now();
      const before = procStat(t.client.pid);
      // One byte every 100 ms for 3 s, while ordinary requests pass.
      for (let i = 0; Date.now() - started < 3000; i++) {
        slow.write(head[i % head.length]);
        if (i % 10 === 0) {
          const r = await curl([`${t.publicUrl}/`], { timeoutMs: 10000 });
          assert.equal(r.status, 0, r.stderr);
          assert.equal(r.stdout.toString(), 'ok');
        }
        await sleep(100);
      }
      slow.destroy();

      // A head that never ends: 4 MiB of one header line, sent quickly.
      const endless = await rawPublic(t.relay.info.publicPort);
      let closed = false;
      endless.on('error', () => {});
      endless.on('close', () => { closed = true; });
      endless.write('GET / HTTP/1.1\r\nHost: x\r\nX-Big: ');
      const piece = Buffer.alloc(64 * 1024, 0x7a);
      for (let sent = 0; sent < 4 * 1024 * 1024 && !closed; sent += piece.length) {
        if (!endless.write(piece)) await Promise.race([once(endless, 'drain'), once(endless, 'close')]);
      }
      await t.client.waitForLine(/^\S+ \S+ Erro ao ler requisição do stream: /, { timeoutMs: 20000 });
      endless.destroy();
      const afterStat = procStat(t.client.pid);
      // The head buffer is bounded (1 MiB plus working space), whatever was sent.
      assert.ok(afterStat.rss - before.rss < 32 * 1024 * 1024,
        `client grew by ${afterStat.rss - before.rss} bytes`);
      const r = await curl([`${t.publicUrl}/`]);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(t.client.count(sessionLoss), 0, t.client.log());
    });

  test('a local application that resets connections ends only that stream', { timeout: 60000 }, async () => {
    for (let i = 0; i < 5; i++) {
      const r = await curl([`${t.publicUrl}/reset`], { timeoutMs: 15000 });
      assert.notEqual(r.status, 0, 'a reset connection cannot give a reply');
      const ok = await curl([`${t.publicUrl}/`]);
      assert.equal(ok.status, 0, ok.stderr);
      assert.equal(ok.stdout.toString(), 'ok');
    }
    assert.equal(t.client.count(sessionLoss), 0, t.client.log());
    assert.ok(!t.client.hasExited());
  });

  test('descriptor exhaustion: further streams get the 502 reply, the client recovers and does not spin',
    { timeout: 120000 }, async () => {
      const limited = spawnSync('prlimit', [`--pid=${t.client.pid}`, '--nofile=48:48']);
      assert.equal(limited.status, 0, limited.stderr?.toString());
      const held = [];
      try {
        // More held requests than descriptors: each served one costs a local connection.
        const statuses = [];
        for (let i = 0; i < 70; i++) {
          const s = await rawPublic(t.relay.info.publicPort);
          s.on('error', () => {});
          let reply = '';
          s.on('data', (d) => { reply += d; const m = /^HTTP\/1\.1 (\d{3})/.exec(reply); if (m) statuses.push(m[1]); });
          s.write('GET /stall HTTP/1.1\r\nHost: x\r\n\r\n');
          held.push(s);
        }
        await t.client.waitForLine(/^\S+ \S+ Erro ao conectar na app local \(127\.0\.0\.1:\d+\): .*too many open files/i,
          { timeoutMs: 20000 });
        const deadline = Date.now() + 20000;
        while (t.app.held.size + statuses.length < 70 && Date.now() < deadline) await sleep(100);
        assert.ok(statuses.length > 0 && statuses.every((s) => s === '502'), `statuses ${statuses}`);
        assert.ok(t.app.held.size > 0, 'no request reached the local application');

        // Held at the limit, the client waits without spinning.
        const a = procStat(t.client.pid);
        await sleep(2000);
        const b = procStat(t.client.pid);
        assert.ok(b.cpu - a.cpu < 0.5, `client used ${b.cpu - a.cpu} s of CPU while idle at the limit`);
      } finally {
        for (const s of held) s.destroy();
        t.app.release();
      }
      // Descriptors come back: every request is served again.
      let served = 0;
      for (let i = 0; i < 30 && served < 10; i++) {
        const r = await curl([`${t.publicUrl}/`], { timeoutMs: 10000 });
        if (r.status === 0 && r.stdout.toString() === 'ok') served++;
        else await sleep(200);
      }
      assert.equal(served, 10);
      assert.ok(!t.client.hasExited());
      assert.equal(t.client.count(sessionLoss), 0, t.client.log());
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
        const msgs = client.messages();
        assert.ok(msgs.some((m) => /^\[ERR\] yamux: /.test(m)), client.log());
        assert.ok(msgs.some((m) => sessionLoss.test(m)), client.log());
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
        await client.waitForLine(/Conexão perdida: /, { timeoutMs: 60000 });
        await client.waitForLine(/Conectando ao servidor: /, { count: 2, timeoutMs: 10000 });
        assert.ok(!client.hasExited());
      } finally {
        await client.stop();
        await relay.stop();
      }
    });
});
