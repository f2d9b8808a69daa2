// The Node tunnel client peer (tests/peers/tunnel_client.js) against the Node
// relay (tests/peers/relay.js): public connection -> relay -> Yamux stream ->
// peer -> local application, and back. Needs no client binary; it checks the
// peer itself before it is used against other relays.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer, connect } from 'node:net';
import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { startTunnelClient } from '../peers/tunnel_client.js';

const peersDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../peers');

// Every process started here, so that a failing test still stops them.
const running = new Set();
process.on('exit', () => {
  for (const p of running) {
    try { process.kill(p.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

// A Node peer from tests/peers with its output kept.
function spawnPeer(script, args) {
  const child = spawn(process.execPath, [path.join(peersDir, script), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const p = { pid: child.pid, stdout: '', stderr: '', exit: null, wake: null };
  running.add(p);
  const notify = () => { const w = p.wake; p.wake = null; if (w) w(); };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { p.stdout += d; notify(); });
  child.stderr.on('data', (d) => { p.stderr += d; notify(); });
  p.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    running.delete(p);
    p.exit = { code, signal };
    notify();
    resolve(p.exit);
  }));
  // Waits until check() returns something other than undefined.
  p.waitFor = async (what, check, timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = check();
      if (v !== undefined) return v;
      if (p.exit) throw new Error(`${script} exited (${p.exit.code ?? p.exit.signal}) before ${what}\n${p.stderr}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what} from ${script}\n${p.stderr}`);
      await new Promise((resolve) => { const t = setTimeout(resolve, left); p.wake = () => { clearTimeout(t); resolve(); }; });
    }
  };
  p.stop = async () => {
    if (!p.exit) { try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ } }
    await p.exited;
  };
  return p;
}

// A peer that prints one JSON line of ports on stdout.
async function startPorts(script, args) {
  const p = spawnPeer(script, args);
  p.info = await p.waitFor('its ports', () => {
    const nl = p.stdout.indexOf('\n');
    return nl >= 0 ? JSON.parse(p.stdout.slice(0, nl)) : undefined;
  });
  return p;
}

// Writes `bytes` to a loopback port, optionally half-closes, and collects the
// reply until the connection ends. Resolves {data, error}.
async function exchange(port, bytes, { halfClose = false, timeoutMs = 10000 } = {}) {
  const sock = connect({ host: '127.0.0.1', port, allowHalfOpen: true });
  const chunks = [];
  let error = null;
  sock.on('data', (d) => chunks.push(d));
  sock.on('end', () => sock.end()); // the reply is over: close our side too
  sock.on('error', (err) => { error = err; });
  const timer = setTimeout(() => sock.destroy(new Error('timed out')), timeoutMs);
  await once(sock, 'connect');
  sock.write(bytes);
  if (halfClose) sock.end();
  await once(sock, 'close');
  clearTimeout(timer);
  return { data: Buffer.concat(chunks), error };
}

// The Date field is the only part of a node:http reply that may differ
// between two requests.
const maskDate = (buf) => buf.toString('latin1').replace(/\r\nDate: [^\r]*\r\n/, '\r\nDate: -\r\n');

describe('CLI peer through the Node relay to local_app.js', () => {
  let relay, app, peer;
  before(async () => {
    app = await startPorts('local_app.js', ['--quiet']);
    relay = await startPorts('relay.js', ['--quiet']);
    // Two sessions; the relay routes public connections to the latest one.
    peer = spawnPeer('tunnel_client.js', ['--server', `ws://127.0.0.1:${relay.info.port}`,
      '--subdomain', 'np', '--local', `127.0.0.1:${app.info.port}`, '--sessions', '2']);
    await peer.waitFor('two tunnels', () => (peer.stdout.split('\n').length > 2 ? true : undefined));
  });
  after(async () => {
    await peer?.stop();
    await relay?.stop();
    await app?.stop();
  });

  test('one line per granted tunnel, with the names asked for', () => {
    assert.equal(peer.stdout, 'CONNECTED np-1\nCONNECTED np-2\n');
  });

  // Each request goes once straight to the local application and once through
  // the tunnel; the replies must be the same bytes.
  const body = randomBytes(256 * 1024);
  const cases = [
    ['GET', Buffer.from('GET / HTTP/1.1\r\nHost: np-2.localhost\r\nConnection: close\r\n\r\n')],
    ['POST', Buffer.concat([Buffer.from(`POST /echo HTTP/1.1\r\nHost: np-2.localhost\r\nContent-Type: application/x-test\r\n` +
      `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`), body])],
    ['request head seen whole by the application', Buffer.from('PUT /inspect?a=1&b=%20 HTTP/1.1\r\nHost: np-2.localhost\r\n' +
      'X-Odd-Case: KeepMe \r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello')],
  ];
  for (const [name, request] of cases) {
    test(`${name}: the same reply bytes as from the application itself`, async () => {
      const direct = await exchange(app.info.port, request);
      const tunneled = await exchange(relay.info.publicPort, request);
      assert.equal(direct.error, null);
      assert.equal(tunneled.error, null);
      assert.match(direct.data.toString('latin1'), /^HTTP\/1\.1 200 OK\r\n/);
      assert.equal(tunneled.data.length, direct.data.length);
      assert.equal(maskDate(tunneled.data), maskDate(direct.data));
    });
  }

  test('a close-delimited reply arrives whole, up to its end', async () => {
    const r = await exchange(relay.info.publicPort,
      Buffer.from('GET /sse?n=4&ms=20 HTTP/1.0\r\nHost: np-2.localhost\r\n\r\n'));
    assert.equal(r.error, null);
    const text = r.data.toString('latin1');
    const [head, rest] = [text.slice(0, text.indexOf('\r\n\r\n')), text.slice(text.indexOf('\r\n\r\n') + 4)];
    assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.match(head, /\r\nConnection: close(\r\n|$)/);
    assert.doesNotMatch(head, /Content-Length|Transfer-Encoding/i);
    assert.match(rest, /^id: 1\ndata: event 1 at \d+\n\nid: 2\ndata: event 2 at \d+\n\nid: 3\ndata: event 3 at \d+\n\nid: 4\ndata: event 4 at \d+\n\n$/);
  });

  test('a refused tunnel: "ERROR <reason>" and status 1', async () => {
    const refusing = await startPorts('relay.js', ['--quiet', '--refuse', 'no room here']);
    try {
      const p = spawnPeer('tunnel_client.js', ['--server', `ws://127.0.0.1:${refusing.info.port}`,
        '--subdomain', 'x', '--local', `127.0.0.1:${app.info.port}`]);
      const timer = setTimeout(() => p.stop(), 10000);
      const exit = await p.exited;
      clearTimeout(timer);
      assert.deepEqual(exit, { code: 1, signal: null });
      assert.equal(p.stdout, 'ERROR no room here\n');
    } finally {
      await refusing.stop();
    }
  });
});

// A local application of raw TCP under the test's control, with the exported
// API in this process: half-closes and resets, each way.
describe('exported peer: half-closes and resets', () => {
  let relay, server, tunnel;
  const logLines = [];
  let onConnection = null;
  before(async () => {
    server = createServer({ allowHalfOpen: true }, (sock) => onConnection?.(sock));
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    relay = await startPorts('relay.js', ['--quiet']);
    tunnel = await startTunnelClient({
      server: `ws://127.0.0.1:${relay.info.port}`, subdomain: 'half', local: `127.0.0.1:${server.address().port}`,
      log: (...args) => logLines.push(args.join(' ')),
    });
  });
  after(async () => {
    await tunnel?.close();
    await relay?.stop();
    server?.close();
  });

  test('granted with its name', () => assert.equal(tunnel.name, 'half'));

  test('the public client\'s FIN reaches the application, which answers after it', async () => {
    const request = randomBytes(100 * 1024);
    const reply = randomBytes(70 * 1024);
    const seen = new Promise((resolve) => {
      onConnection = (sock) => {
        const got = [];
        sock.on('data', (d) => got.push(d));
        sock.on('end', () => {
          // Our write side is still open after the peer's FIN.
          sock.end(reply);
          resolve(Buffer.concat(got));
        });
      };
    });
    const r = await exchange(relay.info.publicPort, request, { halfClose: true });
    assert.ok((await seen).equals(request), 'request bytes differ');
    assert.equal(r.error, null);
    assert.ok(r.data.equals(reply), 'reply bytes differ');
  });

  test('a reset by the application ends the public connection; the tunnel keeps serving', async () => {
    onConnection = (sock) => sock.once('data', () => sock.resetAndDestroy());
    const r = await exchange(relay.info.publicPort, Buffer.from('doomed'));
    assert.equal(r.data.length, 0);
    assert.ok(logLines.some((l) => /^stream \d+: local connection: .*ECONNRESET/.test(l)), logLines.join('\n'));

    onConnection = (sock) => sock.once('data', () => sock.end('still here'));
    const after = await exchange(relay.info.publicPort, Buffer.from('x'));
    assert.equal(after.data.toString(), 'still here');
  });

  test('a reset by the public client resets the local connection', async () => {
    let localSock;
    const gotData = new Promise((resolve) => {
      onConnection = (sock) => { localSock = sock; sock.once('data', resolve); };
    });
    const pub = connect({ host: '127.0.0.1', port: relay.info.publicPort });
    pub.on('error', () => {});
    await once(pub, 'connect');
    pub.write('partial head');
    await gotData;
    const failed = once(localSock, 'error');
    pub.resetAndDestroy();
    const timer = setTimeout(() => localSock.destroy(new Error('local connection not reset')), 5000);
    const [err] = await failed;
    clearTimeout(timer);
    assert.equal(err.code, 'ECONNRESET', err.message);
    assert.ok(logLines.some((l) => /^stream \d+: from the stream: /.test(l)), logLines.join('\n'));
  });
});
