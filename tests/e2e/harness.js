// Shared helpers for the end-to-end tests: start the relay, the local
// application and the client binary on loopback, read their ports and log
// lines, run curl, and stop every process by its pid.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { connect, createServer } from 'node:net';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const peersDir = path.resolve(here, '../peers');
export const binary = process.env.QUORVANE_BINARY;
if (!binary) throw new Error('QUORVANE_BINARY must name the client binary');
export const relayBinary = process.env.QUORVANE_RELAY_BINARY;

// Every process started here, so that a failing test still stops them.
const running = new Set();
process.on('exit', () => {
  for (const p of running) {
    try { process.kill(p.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

// A child process with its stderr kept as lines.
class Proc {
  constructor(name, cmd, args, env, stdin = 'ignore') {
    this.name = name;
    this.child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: [stdin, 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.stdout = '';
    this.lines = [];
    this.waiters = [];
    running.add(this);
    let partial = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => { this.stdout += d; this.notify(); });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d) => {
      partial += d;
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const l of parts) this.lines.push(l);
      if (process.env.E2E_VERBOSE) for (const l of parts) console.error(`[${this.name}] ${l}`);
      this.notify();
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        running.delete(this);
        if (partial) this.lines.push(partial);
        this.exitCode = code;
        this.exitSignal = signal;
        this.notify();
        resolve({ code, signal });
      });
    });
  }

  notify() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  hasExited() { return this.exitCode !== undefined && this.exitCode !== null || !!this.exitSignal; }

  // Waits until check() returns a value other than undefined; fails after timeoutMs.
  async waitFor(what, check, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = check();
      if (v !== undefined) return v;
      if (this.hasExited()) {
        throw new Error(`${this.name} exited (${this.exitCode ?? this.exitSignal}) before ${what}\n${this.log()}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what} from ${this.name}\n${this.log()}`);
      await new Promise((resolve) => {
        const timer = setTimeout(finish, left);
        function finish() { clearTimeout(timer); resolve(); }
        this.waiters.push(finish);
      });
    }
  }

  // The index of the `count`-th stderr line (from 1) whose message matches re.
  async waitForLine(re, { count = 1, timeoutMs = 10000 } = {}) {
    return this.waitFor(`line ${re} (#${count})`, () => {
      let seen = 0;
      for (let i = 0; i < this.lines.length; i++) {
        if (re.test(this.lines[i]) && ++seen === count) return i;
      }
      return undefined;
    }, timeoutMs);
  }

  // Log lines with the "YYYY/MM/DD HH:MM:SS " prefix taken off (others kept whole).
  messages() {
    return this.lines.map((l) => {
      const m = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)$/.exec(l);
      return m ? m[1] : l;
    });
  }

  count(re) { return this.messages().filter((m) => re.test(m)).length; }

  log() { return this.lines.map((l) => `  | ${l}`).join('\n'); }

  async stop(signal = 'SIGKILL') {
    if (!this.hasExited()) {
      try { process.kill(this.pid, signal); } catch { /* gone */ }
    }
    await this.exited;
  }
}

function spawnPeer(name, script, args, stdin) {
  return new Proc(name, process.execPath, [path.join(peersDir, script), ...args], {}, stdin);
}

async function waitForPorts(p, timeoutMs = 15000) {
  const info = await p.waitFor('its ports', () => {
    const nl = p.stdout.indexOf('\n');
    return nl >= 0 ? JSON.parse(p.stdout.slice(0, nl)) : undefined;
  }, timeoutMs);
  p.info = info;
  return p;
}

async function startPeer(name, script, args) {
  return waitForPorts(spawnPeer(name, script, args));
}

// A relay that has loaded but listens only once told so by listen(): lets a
// test replace a relay on the same ports with hardly any gap.
export function prepareRelay(args = []) {
  const p = spawnPeer('relay', 'relay.js', ['--listen-on-stdin', ...args], 'pipe');
  p.loaded = () => p.waitForLine(/relay: loaded; listening after a line on stdin/, { timeoutMs: 15000 });
  p.listen = async () => {
    p.child.stdin.end('\n');
    return waitForPorts(p);
  };
  return p;
}

// The development relay; info: {port, publicPort}.
export function startRelay(args = []) { return startPeer('relay', 'relay.js', args); }

// The local application; info: {port}.
export function startLocalApp(args = []) { return startPeer('local-app', 'local_app.js', ['--quiet', ...args]); }

// quorvane-relay on a free loopback port (-listen 127.0.0.1:0 unless args
// name another); info: {port}, read from its start-up line.
export async function startRealRelay(args = [], { name = 'quorvane-relay' } = {}) {
  if (!relayBinary) throw new Error('QUORVANE_RELAY_BINARY must name the relay binary');
  const listen = args.includes('-listen') ? [] : ['-listen', '127.0.0.1:0'];
  // Every test client comes from the one loopback address: the per-address
  // limits are set out of the way unless the test names them.
  for (const [flag, value] of [['-conn-rate', '1000000'], ['-max-conns-per-ip', '1000000'],
    ['-max-tunnels-per-ip', '1000000']]) {
    if (!args.includes(flag)) listen.push(flag, value);
  }
  const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:detect_leaks=0` : 'detect_leaks=0';
  const p = new Proc(name, relayBinary, [...listen, ...args], { ASAN_OPTIONS: asan });
  const i = await p.waitForLine(/listening on [^ ]+:\d+, domain/, { timeoutMs: 15000 });
  p.info = { port: Number(/listening on [^ ]+:(\d+),/.exec(p.lines[i])[1]) };
  return p;
}

// quorvane-relay as startRealRelay starts it, with its metrics listener on a
// free loopback port (info.metricsPort).
export async function startRealRelayWithMetrics(args = []) {
  const relay = await startRealRelay([...args, '-metrics', '127.0.0.1:0']);
  const i = await relay.waitForLine(/metrics on http:\/\/127\.0\.0\.1:\d+\/metrics/);
  relay.info.metricsPort = Number(/127\.0\.0\.1:(\d+)\/metrics/.exec(relay.lines[i])[1]);
  return relay;
}

// One raw exchange on a new loopback connection: the whole reply, as text,
// once the other side closes.
export function rawExchange(port, bytes, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = connect({ port, host: '127.0.0.1' });
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no end of reply')); }, timeoutMs);
    sock.on('connect', () => sock.write(bytes));
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('latin1')); });
  });
}

// The relay's metrics page as { 'name{labels}': value }, names without
// their quorvane_relay_ prefix.
export async function scrapeMetrics(relay) {
  const reply = await rawExchange(relay.info.metricsPort, 'GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n');
  const out = {};
  for (const line of reply.slice(reply.indexOf('\r\n\r\n') + 4).split('\n')) {
    const m = /^quorvane_relay_([a-z_]+(?:\{[^}]*\})?) (\d+)$/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

// The local application with a name (GET /whoami answers it).
export function startNamedLocalApp(name, { quiet = true } = {}) {
  return startPeer('local-app', 'local_app.js', [...(quiet ? ['--quiet'] : []), '--name', name]);
}

// The client binary with -url, -server and -subdomain (`program`: another
// binary than QUORVANE_BINARY, `wrap`: a command that runs it).
export function startClient({ url, server, subdomain, env = {}, name = 'client', program = binary, wrap = [] }) {
  const args = [];
  if (url !== undefined) args.push('-url', url);
  if (server !== undefined) args.push('-server', server);
  if (subdomain !== undefined) args.push('-subdomain', subdomain);
  // Leak reports of a sanitized build would change the exit status of a
  // process that ends while handlers still run; the unit tests cover leaks.
  const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:detect_leaks=0` : 'detect_leaks=0';
  const cmd = wrap.length ? wrap[0] : program;
  const cmdArgs = wrap.length ? [...wrap.slice(1), program, ...args] : args;
  return new Proc(name, cmd, cmdArgs, { ASAN_OPTIONS: asan, ...env });
}

// A loopback port with nothing listening on it (it was free a moment ago).
export async function freePort() {
  const srv = createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

// Runs curl; resolves with {status, stdout (Buffer), stderr}.
export function curl(args, { timeoutMs = 60000, input } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '--max-time', String(Math.ceil(timeoutMs / 1000)), ...args],
      { stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => { err += d; });
    if (input !== undefined) child.stdin.end(input);
    child.on('error', reject);
    child.on('exit', (status) => resolve({ status, stdout: Buffer.concat(out), stderr: err }));
  });
}

// Runs curl and hands its stdout, as it arrives, to onData.
export function curlStream(args, onData, { timeoutMs = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '--max-time', String(Math.ceil(timeoutMs / 1000)), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stdout.on('data', onData);
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('exit', (status) => resolve({ status, stderr: err }));
  });
}

function openssl(args, cwd) {
  const r = spawnSync('openssl', args, { cwd, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}\n${r.stderr}`);
}

// A test CA in dir and leaf certificates it signs, one per {name, serial,
// names} (the first name is the subject's CN; all are DNS names of the
// subjectAltName): {ca: path, NAME: {cert, key} paths}.
export function makeCertificates(dir, leaves) {
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=quorvane relay test CA'], dir);
  const out = { ca: path.join(dir, 'ca.pem') };
  for (const { name, serial, names } of leaves) {
    writeFileSync(path.join(dir, `${name}.ext`), `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}\n`);
    openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', `${name}.key`,
      '-out', `${name}.csr`, '-subj', `/CN=${names[0]}`], dir);
    openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', serial,
      '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.pem`], dir);
    out[name] = { cert: path.join(dir, `${name}.pem`), key: path.join(dir, `${name}.key`) };
  }
  return out;
}

export function hasOpenssl() {
  return spawnSync('openssl', ['version']).status === 0;
}

// Starts relay + local app + client and waits until the client accepts streams.
export async function startTunnel({ relayArgs = [], subdomain = 'e2e', clientEnv = {}, scheme = 'http' } = {}) {
  const app = await startLocalApp();
  const relay = await startRelay(relayArgs);
  const client = startClient({
    url: `http://127.0.0.1:${app.info.port}`,
    server: `${scheme}://127.0.0.1:${relay.info.port}`,
    subdomain,
    env: clientEnv,
  });
  await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
  const stop = async () => { await client.stop(); await relay.stop(); await app.stop(); };
  return { app, relay, client, publicUrl: `http://127.0.0.1:${relay.info.publicPort}`, stop };
}
