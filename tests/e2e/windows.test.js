// quorvane.exe under wine against the development relay on loopback, next to
// the Linux binary: the same scenario run by both must give the same log
// lines (time stamps aside), the same forwarded bytes and the same exit
// status. TLS: trust through SSL_CERT_FILE and through the Windows ROOT store,
// and the same failure texts for an untrusted certificate and a wrong name.
//
// QUORVANE_BINARY runs quorvane.exe (tests/windows/wine-exec with
// QUORVANE_WIN_EXE); QUORVANE_LINUX_BINARY names the Linux binary.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, rmSync, symlinkSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { binary, startRelay, startLocalApp, startClient, freePort, curl } from './harness.js';

const linuxBinary = process.env.QUORVANE_LINUX_BINARY;
if (!linuxBinary) throw new Error('QUORVANE_LINUX_BINARY must name the Linux client binary');

const programs = { linux: linuxBinary, windows: binary };

// No trust anchors, proxies or settings from the machine running the tests.
const cleanEnv = {
  SSL_CERT_FILE: undefined, SSL_CERT_DIR: undefined,
  HTTP_PROXY: undefined, http_proxy: undefined, HTTPS_PROXY: undefined, https_proxy: undefined,
  ALL_PROXY: undefined, all_proxy: undefined, NO_PROXY: undefined, no_proxy: undefined,
};

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function checkOutput(client) {
  assert.equal(client.stdout, '', `${client.name} wrote to standard output`);
  for (const l of client.lines) assert.ok(!l.includes('\r'), `${client.name}: carriage return in ${JSON.stringify(l)}`);
  for (const l of client.lines) {
    assert.match(l, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /, `${client.name}: line without time stamp`);
  }
}

// A tunnel with a non-ASCII subdomain serves a GET and a POST; the local
// application then goes away (one request gets the unreachable-application
// reply and its log line), then the relay (the client reconnects three times
// and gives up). Every port is fixed, so both runs log the same text.
async function requestScenario(program, ports, name) {
  const app = await startLocalApp(['--port', String(ports.app)]);
  const relay = await startRelay(['--port', String(ports.relay), '--public-port', String(ports.pub)]);
  const client = startClient({
    url: `http://127.0.0.1:${ports.app}`, server: `http://127.0.0.1:${ports.relay}`,
    subdomain: 'túnel', env: cleanEnv, program, name,
  });
  try {
    await client.waitForLine(/Aguardando requisições/, { timeoutMs: 30000 });
    const pub = `http://127.0.0.1:${ports.pub}`;
    const get = await curl([`${pub}/`]);
    const post = await curl(['--data-binary', 'olá, mundo', '-H', 'Content-Type: text/plain; charset=utf-8',
      `${pub}/inspect?q=1`]);
    await app.stop();
    const unreachable = await curl(['-o', '/dev/null', '-w', '%{http_code}', `${pub}/gone`]);
    await client.waitForLine(/Erro ao conectar na app local/, { timeoutMs: 20000 });
    await relay.stop();
    const { code } = await withTimeout(client.exited, 60000, `${name} to give up`);
    checkOutput(client);
    return { client, code, get, post, unreachable };
  } finally {
    await client.stop();
    await relay.stop();
    await app.stop();
  }
}

describe('quorvane.exe and the Linux binary', () => {
  test('GET and POST through the tunnel, then loss: same lines, bytes and exit status', async () => {
    const ports = { app: await freePort(), relay: await freePort(), pub: await freePort() };
    const runs = {};
    for (const [system, program] of Object.entries(programs)) {
      runs[system] = await requestScenario(program, ports, `client-${system}`);
    }
    const { linux, windows } = runs;
    for (const r of [linux, windows]) {
      assert.equal(r.get.status, 0, r.get.stderr);
      assert.equal(r.get.stdout.toString(), 'hello from the local app\n');
      assert.equal(r.post.status, 0, r.post.stderr);
      assert.equal(r.unreachable.stdout.toString(), '502');
    }
    // What the local application received: the forwarded request line,
    // header fields and body.
    assert.deepEqual(JSON.parse(windows.post.stdout), JSON.parse(linux.post.stdout));
    assert.deepEqual(windows.client.messages(), linux.client.messages());
    assert.equal(linux.code, 1);
    assert.equal(windows.code, linux.code);

    const m = windows.client.messages();
    const relay = `127.0.0.1:${ports.relay}`;
    assert.ok(m.includes(`Conectando ao servidor: ws://${relay}/connect?subdomain=t%C3%BAnel`), m.join('\n'));
    const local = `127.0.0.1:${ports.app}`;
    assert.ok(m.some((l) => l.startsWith(`Erro ao conectar na app local (${local}): dial tcp ${local}: connect: `) &&
      /connection refused$/i.test(l)), m.join('\n'));
    assert.ok(m.includes(`Conexão perdida: falha ao conectar no servidor: dial tcp ${relay}: connect: connection refused`),
      m.join('\n'));
  });
});

function openssl(args) {
  const r = spawnSync('openssl', args, { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// A CA and a relay certificate it signed, valid for 127.0.0.1 only.
function makeCa(dir, name) {
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}.key`);
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-keyout', key, '-out', cert,
    '-subj', `/CN=${name}`, '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  return { cert, key };
}

function makeLeaf(dir, ca) {
  const key = path.join(dir, 'relay.key');
  const csr = path.join(dir, 'relay.csr');
  const cert = path.join(dir, 'relay.pem');
  const ext = path.join(dir, 'relay.ext');
  openssl(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', csr, '-subj', '/CN=relay']);
  spawnSync('sh', ['-c', `printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > "${ext}"`]);
  openssl(['x509', '-req', '-in', csr, '-CA', ca.cert, '-CAkey', ca.key, '-CAcreateserial', '-days', '2',
    '-extfile', ext, '-out', cert]);
  return { cert, key };
}

// A private mount namespace shows wine a /etc/ssl/certs holding only the test
// CA; wine fills the Windows ROOT store from there. Nothing changes for the
// rest of the machine.
const canUnshare = spawnSync('unshare', ['-m', 'true']).status === 0;

// Wine keeps the certificates it copied into the ROOT store in the prefix's
// registry, so that run gets a throwaway prefix: copies of the registry files
// of the test prefix, sharing its drive C.
function throwawayPrefix(dir) {
  const from = process.env.WINEPREFIX;
  assert.ok(from && existsSync(path.join(from, 'system.reg')), 'WINEPREFIX must name the test prefix');
  const to = path.join(dir, 'wineprefix');
  mkdirSync(path.join(to, 'dosdevices'), { recursive: true });
  for (const f of ['system.reg', 'user.reg', 'userdef.reg', '.update-timestamp']) {
    if (existsSync(path.join(from, f))) copyFileSync(path.join(from, f), path.join(to, f));
  }
  symlinkSync(path.join(from, 'drive_c'), path.join(to, 'drive_c'));
  symlinkSync('../drive_c', path.join(to, 'dosdevices', 'c:'));
  symlinkSync('/', path.join(to, 'dosdevices', 'z:'));
  return to;
}

describe('wss with quorvane.exe', () => {
  let dir, ca, stranger, relay, app, emptyDir;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'quorvane-win-tls-'));
    ca = makeCa(dir, 'test-ca');
    stranger = makeCa(dir, 'stranger-ca');
    const leaf = makeLeaf(dir, ca);
    emptyDir = path.join(dir, 'empty');
    mkdirSync(emptyDir);
    app = await startLocalApp();
    relay = await startRelay(['--cert', leaf.cert, '--key', leaf.key]);
  });
  after(async () => {
    await relay?.stop();
    await app?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function servesOverTls(client) {
    try {
      await client.waitForLine(/Aguardando requisições/, { timeoutMs: 30000 });
      assert.ok(client.messages().includes(
        `Conectando ao servidor: wss://127.0.0.1:${relay.info.port}/connect?subdomain=seguro`), client.log());
      const r = await curl(['--data-binary', 'por TLS', `http://127.0.0.1:${relay.info.publicPort}/echo`]);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout.toString(), 'por TLS');
      checkOutput(client);
    } finally {
      await client.stop();
    }
  }

  test('trusts the CA named by SSL_CERT_FILE', async () => {
    await servesOverTls(startClient({
      url: `http://127.0.0.1:${app.info.port}`, server: `https://127.0.0.1:${relay.info.port}`,
      subdomain: 'seguro', env: { ...cleanEnv, SSL_CERT_FILE: ca.cert },
    }));
  });

  test('trusts the CA in the Windows ROOT store', { skip: !canUnshare && 'no private mount namespace' }, async () => {
    const certs = path.join(dir, 'host-certs');
    mkdirSync(certs);
    copyFileSync(ca.cert, path.join(certs, 'ca-certificates.crt'));
    const prefix = throwawayPrefix(dir);
    try {
      await servesOverTls(startClient({
        url: `http://127.0.0.1:${app.info.port}`, server: `https://127.0.0.1:${relay.info.port}`,
        subdomain: 'seguro', env: { ...cleanEnv, WINEPREFIX: prefix },
        wrap: ['unshare', '-m', 'sh', '-c', 'mount --bind "$0" /etc/ssl/certs && exec "$@"', certs],
      }));
    } finally {
      spawnSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix } });
    }
  });

  // The first attempt's lines up to its loss line, from both binaries.
  async function firstFailure(server, env) {
    const clients = Object.entries(programs).map(([system, program]) => startClient({
      url: `http://127.0.0.1:${app.info.port}`, server, env: { ...cleanEnv, SSL_CERT_DIR: emptyDir, ...env },
      program, name: `client-${system}`,
    }));
    try {
      const lines = [];
      for (const c of clients) {
        const at = await c.waitForLine(/Conexão perdida/, { timeoutMs: 30000 });
        lines.push(c.messages().slice(0, at + 1));
      }
      return lines;
    } finally {
      for (const c of clients) await c.stop();
    }
  }

  test('an untrusted certificate and a wrong host name fail as on Linux', async () => {
    const cases = [
      { name: 'untrusted', server: `https://127.0.0.1:${relay.info.port}`, env: { SSL_CERT_FILE: stranger.cert },
        want: 'tls: failed to verify certificate: ' },
      { name: 'wrong name', server: `https://localhost:${relay.info.port}`, env: { SSL_CERT_FILE: ca.cert },
        want: 'tls: failed to verify certificate: ' },
    ];
    for (const c of cases) {
      const [linux, windows] = await firstFailure(c.server, c.env);
      assert.deepEqual(windows, linux, c.name);
      const loss = windows.at(-1);
      assert.ok(loss.startsWith(`Conexão perdida: falha ao conectar no servidor: ${c.want}`), `${c.name}: ${loss}`);
    }
  });
});
