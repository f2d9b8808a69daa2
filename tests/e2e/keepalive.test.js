// The keep-alive against a relay that stops answering Yamux Pings: the first
// Ping leaves 30 s after the session starts, its reply is awaited 10 s, then
// the session ends with "keepalive timeout" and the client reconnects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, startLocalApp, startClient, curl } from './harness.js';

test('keep-alive failure against a relay that stops answering Pings', { timeout: 90000 }, async () => {
  const app = await startLocalApp();
  const relay = await startRelay(['--no-pong']);
  const client = startClient({ url: `http://127.0.0.1:${app.info.port}`, server: `http://127.0.0.1:${relay.info.port}` });
  try {
    await client.waitForLine(/Aguardando requisições/, { timeoutMs: 20000 });
    const started = Date.now();
    // Data still flows while the Pings go unanswered.
    const r = await curl([`http://127.0.0.1:${relay.info.publicPort}/`]);
    assert.equal(r.stdout.toString(), 'hello from the local app\n');

    const failed = await client.waitForLine(/\[ERR\] yamux: keepalive failed: i\/o deadline reached$/, { timeoutMs: 60000 });
    const elapsed = Date.now() - started;
    assert.ok(elapsed >= 38000 && elapsed <= 50000, `keep-alive failed after ${elapsed} ms`);
    await client.waitForLine(/Tentando reconexão 1\/3 em 2s\.\.\./, { timeoutMs: 10000 });
    const messages = client.messages();
    const lost = messages.indexOf('Conexão perdida: sessão encerrada: keepalive timeout');
    assert.ok(lost > failed, messages.join('\n'));
    assert.equal(messages[lost + 1], 'Tentando reconexão 1/3 em 2s...');
  } finally {
    await client.stop();
    await relay.stop();
    await app.stop();
  }
});
