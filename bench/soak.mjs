// Churn soak driver (see bench/soak.sh): relay + local application + the
// client binary on loopback, thousands of public requests of random sizes
// (half cut mid-way), local requests that never answer, WebSocket upgrades
// held open, and the relay restarted every few seconds. Samples the client's
// resident memory and open descriptors once a second and prints a summary.
import { spawn } from 'node:child_process';
import { createServer, request } from 'node:http';
import { createServer as netServer } from 'node:net';
import { once } from 'node:events';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const peers = path.join(root, 'tests/peers');
const require = createRequire(path.join(peers, 'package.json'));
const { WebSocketServer, WebSocket } = require('ws');

const opt = { seconds: 300, binary: '', restartMs: 5000, concurrency: 24, warmup: 0.25, wsHeld: 8 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const v = () => process.argv[++i];
  if (a === '--seconds') opt.seconds = Number(v());
  else if (a === '--binary') opt.binary = v();
  else if (a === '--restart-ms') opt.restartMs = Number(v());
  else if (a === '--concurrency') opt.concurrency = Number(v());
  else if (a === '--ws') opt.wsHeld = Number(v());
  else throw new Error(`unknown option ${a}`);
}
if (!opt.binary) throw new Error('--binary is required');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rand = (n) => Math.floor(Math.random() * n);
const children = new Set();
const killAll = () => { for (const c of children) { try { process.kill(c.pid, 'SIGKILL'); } catch { /* gone */ } } };
process.on('exit', killAll);
process.on('SIGINT', () => process.exit(130));
process.on('SIGTERM', () => process.exit(143));

async function freePort() {
  const s = netServer();
  s.listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  await once(s, 'close');
  return port;
}

// ---------------------------------------------------------------- local app
const held = new Set();
const app = createServer((req, res) => {
  const url = new URL(req.url, 'http://local');
  if (url.pathname === '/never') { held.add(res); res.on('close', () => held.delete(res)); req.resume(); return; }
  if (url.pathname === '/sink') {
    let n = 0;
    req.on('data', (d) => { n += d.length; });
    req.on('end', () => res.end(String(n)));
    req.on('error', () => {});
    return;
  }
  req.resume();
  let left = Number(url.searchParams.get('n') ?? 10);
  res.writeHead(200, { 'Content-Length': String(left) });
  const chunk = Buffer.alloc(32 * 1024, 0x61);
  const pump = () => {
    while (left > 0) {
      const k = Math.min(left, chunk.length);
      left -= k;
      if (!res.write(chunk.subarray(0, k))) { res.once('drain', pump); return; }
    }
    res.end();
  };
  res.on('error', () => {});
  pump();
});
const wss = new WebSocketServer({ noServer: true });
app.on('upgrade', (req, sock, head) => wss.handleUpgrade(req, sock, head, (ws) => {
  ws.on('message', (m) => ws.send(m));
  ws.on('error', () => {});
}));
app.listen(0, '127.0.0.1');
await once(app, 'listening');
const appPort = app.address().port;
// Requests that never answer are dropped after a while, as a real server would.
setInterval(() => { for (const r of held) if (Math.random() < 0.3) r.destroy(); }, 2000).unref();

// ---------------------------------------------------------------- relay
const relayPort = await freePort();
const publicPort = await freePort();
function prepareRelay() {
  const c = spawn(process.execPath, [path.join(peers, 'relay.js'), '--quiet', '--listen-on-stdin',
    '--port', String(relayPort), '--public-port', String(publicPort)], { stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(c);
  c.on('exit', () => children.delete(c));
  c.stderr.setEncoding('utf8');
  let err = '';
  c.loaded = new Promise((resolve) => c.stderr.on('data', (d) => { err += d; if (/loaded/.test(err)) resolve(); }));
  c.stdout.setEncoding('utf8');
  let out = '';
  c.listening = new Promise((resolve) => c.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(); }));
  return c;
}
let relay = prepareRelay();
await relay.loaded;
relay.stdin.end('\n');
await relay.listening;
let restarts = 0;
async function restartRelay() {
  const next = prepareRelay();
  await next.loaded;
  process.kill(relay.pid, 'SIGKILL');
  await once(relay, 'exit').catch(() => {});
  relay = next;
  relay.stdin.end('\n');
  await relay.listening;
  restarts++;
}

// ---------------------------------------------------------------- client
const client = spawn(opt.binary, ['-url', `http://127.0.0.1:${appPort}`, '-server', `http://127.0.0.1:${relayPort}`,
  '-subdomain', 'soak'], { stdio: ['ignore', 'ignore', 'pipe'] });
children.add(client);
let clientExit = null;
client.on('exit', (code, sig) => { clientExit = code ?? sig; children.delete(client); });
let lines = 0;
const lineCounts = new Map();
client.stderr.setEncoding('utf8');
client.stderr.on('data', (d) => {
  for (const l of d.split('\n')) {
    if (!l) continue;
    lines++;
    const key = l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '').replace(/\d+/g, 'N').slice(0, 90);
    lineCounts.set(key, (lineCounts.get(key) ?? 0) + 1);
  }
});

function sample() {
  const status = readFileSync(`/proc/${client.pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  const fds = readdirSync(`/proc/${client.pid}/fd`).length;
  return { rss, fds };
}

// ---------------------------------------------------------------- load
// ok: a whole, correct reply; cut: dropped by the public client mid-way on
// purpose; never: a request the application never answers, given up after
// 1.5 s; failed: an error (a relay restart resets the requests in flight);
// stuck: no reply within 20 s; noTunnel: the relay's 503 while the client
// reconnects; wrong: any other reply, or one of the wrong length or body.
const stats = {
  ok: 0, cut: 0, never: 0, failed: 0, stuck: 0, noTunnel: 0, wrong: 0, post: 0, wsOpened: 0, wsEchoes: 0,
};
const errors = new Map();  // public request errors by code
function oneRequest() {
  return new Promise((resolve) => {
    const kind = rand(100);
    let path_ = `/bytes?n=${rand(2 * 1024 * 1024)}`;
    let method = 'GET';
    let body = null;
    if (kind < 8) path_ = '/never';
    else if (kind < 20) { method = 'POST'; path_ = '/sink'; body = Buffer.alloc(rand(512 * 1024), 0x62); }
    const cut = kind >= 20 && Math.random() < 0.5;
    // Each request ends in exactly one outcome; a pause after the outcomes
    // of a relay without a tunnel keeps the workers from spinning.
    let settled = false;
    const settle = (outcome, pauseMs = 0) => {
      if (settled) return;
      settled = true;
      stats[outcome]++;
      if (body && outcome === 'ok') stats.post++;
      req.destroy();
      setTimeout(resolve, pauseMs);
    };
    const req = request({ host: '127.0.0.1', port: publicPort, path: path_, method, agent: false,
      headers: body ? { 'Content-Length': String(body.length) } : {} }, (res) => {
      const want = Number(res.headers['content-length'] ?? 0);
      let got = 0;
      const echo = [];
      res.on('data', (d) => {
        got += d.length;
        if (body) echo.push(d);
        if (cut && res.statusCode === 200 && got >= want / 2) settle('cut');
      });
      res.on('end', () => {
        if (res.statusCode === 503) { settle('noTunnel', 100); return; }
        const right = body ? Buffer.concat(echo).toString() === String(body.length) : got === want;
        settle(res.statusCode === 200 && right ? 'ok' : 'wrong');
      });
      res.on('error', () => {});
      res.on('aborted', () => {});
    });
    req.setTimeout(path_ === '/never' ? 1500 : 20000, () => settle(path_ === '/never' ? 'never' : 'stuck'));
    req.on('error', (err) => {
      if (settled) return;
      const code = err.code ?? err.message;
      errors.set(code, (errors.get(code) ?? 0) + 1);
      // The relay is down for a moment while it restarts.
      settle('failed', code === 'ECONNREFUSED' ? 100 : 0);
    });
    // A reply cut short by a relay that went away ends in a close without an end.
    req.on('close', () => {
      if (settled) return;
      errors.set('closed early', (errors.get('closed early') ?? 0) + 1);
      settle('failed');
    });
    if (body) req.end(body); else req.end();
  });
}

const deadline = Date.now() + opt.seconds * 1000;
const workers = [];
for (let w = 0; w < opt.concurrency; w++) {
  workers.push((async () => {
    while (Date.now() < deadline && clientExit === null) await oneRequest();
  })());
}
// WebSocket upgrades kept open through the tunnel; replaced when they drop.
const sockets = new Set();
const wsLoop = (async () => {
  while (Date.now() < deadline && clientExit === null) {
    while (sockets.size < opt.wsHeld) {
      const ws = new WebSocket(`ws://127.0.0.1:${publicPort}/ws`);
      sockets.add(ws);
      ws.on('open', () => { stats.wsOpened++; ws.send('ping'); });
      ws.on('message', (m) => { if (m.toString() === 'ping') stats.wsEchoes++; });
      ws.on('error', () => {});
      ws.on('close', () => sockets.delete(ws));
    }
    await sleep(500);
  }
  for (const ws of sockets) ws.terminate();
})();
const restartLoop = (async () => {
  while (Date.now() + opt.restartMs < deadline && clientExit === null) {
    await sleep(opt.restartMs);
    await restartRelay();
  }
})();

const samples = [];
const started = Date.now();
while (Date.now() < deadline && clientExit === null) {
  await sleep(1000);
  if (clientExit !== null) break;
  samples.push({ t: (Date.now() - started) / 1000, ...sample() });
}
await Promise.all([...workers, wsLoop, restartLoop]);
await sleep(3000);  // requests of the last moment end
const final = clientExit === null ? sample() : null;

// Warm-up: the largest figures seen in the warm-up window; end: the largest
// of the last 10 % of the run (sampled under load), and the idle figure.
const w = Math.max(1, Math.floor(samples.length * opt.warmup));
const warm = samples.slice(0, w);
const tail = samples.slice(Math.floor(samples.length * 0.9));
const max = (xs, k) => Math.max(...xs.map((s) => s[k]));
const result = {
  seconds: opt.seconds, restarts, requests: stats, errors: Object.fromEntries(errors), clientExit, logLines: lines,
  rssKiB: { warmup: max(warm, 'rss'), end: max(tail, 'rss'), peak: max(samples, 'rss'), idleAfter: final?.rss },
  fds: { warmup: max(warm, 'fds'), end: max(tail, 'fds'), peak: max(samples, 'fds'), idleAfter: final?.fds },
};
result.pass = clientExit === null && result.rssKiB.end <= 1.3 * result.rssKiB.warmup &&
  result.fds.end <= 1.3 * result.fds.warmup + 2 && stats.wrong === 0 && stats.ok > 0;
console.log(JSON.stringify(result, null, 2));
console.log('client log lines by kind:');
for (const [k, v] of [...lineCounts].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${v}\t${k}`);
console.log('samples (t s, rss KiB, fds):');
for (let i = 0; i < samples.length; i += Math.max(1, Math.floor(samples.length / 20))) {
  console.log(`  ${samples[i].t.toFixed(0)}\t${samples[i].rss}\t${samples[i].fds}`);
}
killAll();
process.exit(result.pass ? 0 : 1);
