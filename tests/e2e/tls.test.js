// wss:// to the relay: a certificate the client trusts (through SSL_CERT_FILE)
// carries requests; an untrusted one makes the dial fail.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startRelay, startLocalApp, startClient, curl } from './harness.js';

function makeCert(dir, name) {
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}.key`);
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-keyout', key, '-out', cert, '-subj', `/CN=${name}`,
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-addext', 'basicConstraints=critical,CA:TRUE'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return { cert, key };
}

describe('wss', () => {
  let dir, relay, app, good, other;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'quorvane-tls-'));
    good = makeCert(dir, 'relay');
    other = makeCert(dir, 'stranger');
    app = await startLocalApp();
    relay = await startRelay(['--cert', good.cert, '--key', good.key]);
  });
  after(async () => {
    await relay?.stop();
    await app?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('a trusted certificate: the tunnel runs over TLS', async () => {
    const client = startClient({
      url: `http://127.0.0.1:${app.info.port}`, server: `https://127.0.0.1:${relay.info.port}`,
      subdomain: 'secure', env: { SSL_CERT_FILE: good.cert, SSL_CERT_DIR: dir },
    });
    try {
      await client.waitForLine(/Aguardando requisições/, { timeoutMs: 20000 });
      const messages = client.messages();
      assert.ok(messages.includes(`Conectando ao servidor: wss://127.0.0.1:${relay.info.port}/connect?subdomain=secure`),
        messages.join('\n'));
      assert.ok(messages.includes(`Túnel estabelecido! Acesse via: secure.127.0.0.1:${relay.info.port}`));
      const r = await curl(['--data-binary', 'over tls', `http://127.0.0.1:${relay.info.publicPort}/echo`]);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout.toString(), 'over tls');
    } finally {
      await client.stop();
    }
  });

  test('an untrusted certificate: the dial is refused', async () => {
    const client = startClient({
      url: `http://127.0.0.1:${app.info.port}`, server: `https://127.0.0.1:${relay.info.port}`,
      env: { SSL_CERT_FILE: other.cert, SSL_CERT_DIR: path.join(dir, 'none') },
    });
    try {
      const i = await client.waitForLine(/Tentando reconexão 1\/3 em 2s/, { timeoutMs: 20000 });
      const lost = client.messages()[i - 1];
      assert.match(lost, /^Conexão perdida: falha ao conectar no servidor: .*certificate/i);
      assert.equal(client.count(/Túnel estabelecido/), 0);
    } finally {
      await client.stop();
    }
  });
});
