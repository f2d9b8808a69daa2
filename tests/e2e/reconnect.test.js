// The supervisor against a real relay: reconnecting after the relay restarts,
// the failure count and its reset, refusals, and giving up.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, prepareRelay, startLocalApp, startClient, curl } from './harness.js';

// The program's own lines, without the Yamux diagnostics.
const ownLines = (client) => client.messages().filter((m) => !m.startsWith('[ERR] yamux:') && !m.startsWith('[WARN] yamux:'));

const lostSession = /^Conexão perdida: sessão encerrada: websocket: close 1006 \(abnormal closure\): (unexpected EOF|.*reset by peer)$/;

describe('reconnecting', { concurrency: true }, () => {
  test('relay restarted while the client runs: reconnects, counts failures, resets after a served request',
    { timeout: 90000 }, async () => {
      const app = await startLocalApp();
      let relay = await startRelay();
      const { port, publicPort } = relay.info;
      const restart = async () => {
        const next = prepareRelay(['--port', String(port), '--public-port', String(publicPort)]);
        await next.loaded();
        await relay.stop('SIGKILL');
        relay = next;
        await relay.listen();
      };
      const server = `http://127.0.0.1:${port}`;
      const client = startClient({ url: `http://127.0.0.1:${app.info.port}`, server, subdomain: 'again' });
      const get = async () => {
        const r = await curl([`http://127.0.0.1:${publicPort}/`]);
        assert.equal(r.status, 0, r.stderr);
        assert.equal(r.stdout.toString(), 'hello from the local app\n');
      };
      try {
        // Session 1 serves a request, then the relay goes away.
        await client.waitForLine(/Aguardando requisições/, { count: 1, timeoutMs: 20000 });
        await get();
        await restart();
        await client.waitForLine(/Tentando reconexão/, { count: 1, timeoutMs: 10000 });
        // Session 2 serves nothing: a failed attempt.
        await client.waitForLine(/Aguardando requisições/, { count: 2, timeoutMs: 15000 });
        await restart();
        await client.waitForLine(/Tentando reconexão/, { count: 2, timeoutMs: 10000 });
        // Session 3 serves a request again: the count starts over.
        await client.waitForLine(/Aguardando requisições/, { count: 3, timeoutMs: 15000 });
        await get();
        await restart();
        await client.waitForLine(/Tentando reconexão/, { count: 3, timeoutMs: 10000 });
        await client.waitForLine(/Aguardando requisições/, { count: 4, timeoutMs: 15000 });
        await get();

        // The log, line by line. The replacement relay listens a moment after
        // the old one is gone; on a busy machine the client's retry may come
        // first and fail to connect. Such an attempt is a failure like any
        // other and is counted; every line is still checked, and so is each
        // retry's number against the rule: the count starts over after a
        // session that served a request.
        const wsUrl = `ws://127.0.0.1:${port}/connect?subdomain=again`;
        const lines = ownLines(client);
        assert.deepEqual(lines.slice(0, 3), [
          'Iniciando Quorvane Client...', `URL Local: http://127.0.0.1:${app.info.port}`, `Servidor: ${server}`,
        ]);
        const served = [true, false, true]; // whether each granted session served a request
        let at = 3;
        let granted = 0;
        let attempts = 0;
        const next = () => { assert.ok(at < lines.length, `the log ends early:\n${lines.join('\n')}`); return lines[at++]; };
        while (granted < 4) {
          assert.equal(next(), `Conectando ao servidor: ${wsUrl}`);
          const line = next();
          let loss;
          if (line === `Túnel estabelecido! Acesse via: again.127.0.0.1:${port}`) {
            assert.equal(next(), 'Aguardando requisições...');
            if (++granted === 4) break;
            loss = next();
            assert.match(loss, lostSession);
            attempts = served[granted - 1] ? 1 : attempts + 1;
          } else {
            assert.match(line, /^Conexão perdida: falha ao conectar no servidor: /, lines.join('\n'));
            attempts++;
          }
          const delay = 2 << (attempts - 1);
          assert.equal(next(), `Tentando reconexão ${attempts}/3 em ${delay}s...`, lines.join('\n'));
        }
        assert.equal(at, lines.length, `lines after the fourth session:\n${lines.slice(at).join('\n')}`);
      } finally {
        await client.stop();
        await relay.stop();
        await app.stop();
      }
    });

  test('a relay that grants the tunnel and drops it before any request: four failures, then exit 1',
    { timeout: 60000 }, async () => {
      const relay = await startRelay(['--grant-then-drop']);
      const server = `http://127.0.0.1:${relay.info.port}`;
      const client = startClient({ url: 'http://127.0.0.1:9', server });
      try {
        const started = Date.now();
        const { code } = await client.exited;
        const elapsed = Date.now() - started;
        assert.equal(code, 1, client.log());
        assert.ok(elapsed >= 14000, `gave up after ${elapsed} ms`);
        const lines = ownLines(client);
        const session = [
          `Conectando ao servidor: ws://127.0.0.1:${relay.info.port}/connect`,
          /^Túnel estabelecido! Acesse via: t[0-9a-f]{8}\.127\.0\.0\.1:\d+$/,
          'Aguardando requisições...',
        ];
        const expected = [
          'Iniciando Quorvane Client...', 'URL Local: http://127.0.0.1:9', `Servidor: ${server}`,
          ...session, lostSession, 'Tentando reconexão 1/3 em 2s...',
          ...session, lostSession, 'Tentando reconexão 2/3 em 4s...',
          ...session, lostSession, 'Tentando reconexão 3/3 em 8s...',
          ...session,
          /^Túnel encerrado com erro: falha após 3 tentativas de reconexão: sessão encerrada: websocket: close 1006 \(abnormal closure\): /,
        ];
        assert.equal(lines.length, expected.length, lines.join('\n'));
        expected.forEach((want, i) => {
          if (want instanceof RegExp) assert.match(lines[i], want);
          else assert.equal(lines[i], want);
        });
      } finally {
        await client.stop();
        await relay.stop();
      }
    });

  test('a relay that ends the session with a close frame: the loss carries its code and reason',
    { timeout: 30000 }, async () => {
      const relay = await startRelay(['--grant-then-drop', '--drop-with-close', '1001']);
      const client = startClient({ url: 'http://127.0.0.1:9', server: `http://127.0.0.1:${relay.info.port}` });
      try {
        const i = await client.waitForLine(/Tentando reconexão 1\/3 em 2s\.\.\./, { timeoutMs: 20000 });
        assert.equal(client.messages()[i - 1], 'Conexão perdida: sessão encerrada: websocket: close 1001 (going away): bye');
      } finally {
        await client.stop();
        await relay.stop();
      }
    });

  test('a local URL that does not parse fails each granted session before it waits for requests',
    { timeout: 30000 }, async () => {
      const relay = await startRelay();
      const client = startClient({ url: 'http://[::1', server: `http://127.0.0.1:${relay.info.port}`, subdomain: 'bad' });
      try {
        await client.waitForLine(/Tentando reconexão 1\/3 em 2s\.\.\./, { timeoutMs: 20000 });
        assert.deepEqual(ownLines(client).slice(3), [
          `Conectando ao servidor: ws://127.0.0.1:${relay.info.port}/connect?subdomain=bad`,
          `Túnel estabelecido! Acesse via: bad.127.0.0.1:${relay.info.port}`,
          'Conexão perdida: URL local inválida: parse "http://[::1": missing \']\' in host',
          'Tentando reconexão 1/3 em 2s...',
        ]);
      } finally {
        await client.stop();
        await relay.stop();
      }
    });

  test('a subdomain already in use is refused and retried', { timeout: 30000 }, async () => {
    const app = await startLocalApp();
    const relay = await startRelay();
    const server = `http://127.0.0.1:${relay.info.port}`;
    const first = startClient({ url: `http://127.0.0.1:${app.info.port}`, server, subdomain: 'taken', name: 'first' });
    let second;
    try {
      await first.waitForLine(/Aguardando requisições/, { timeoutMs: 20000 });
      second = startClient({ url: `http://127.0.0.1:${app.info.port}`, server, subdomain: 'taken', name: 'second' });
      await second.waitForLine(/Tentando reconexão 1\/3 em 2s\.\.\./, { timeoutMs: 20000 });
      assert.deepEqual(ownLines(second).slice(3), [
        `Conectando ao servidor: ws://127.0.0.1:${relay.info.port}/connect?subdomain=taken`,
        'Conexão perdida: servidor recusou: ERROR:subdomain in use',
        'Tentando reconexão 1/3 em 2s...',
      ]);
      // The first client still serves requests.
      const r = await curl([`http://127.0.0.1:${relay.info.publicPort}/`]);
      assert.equal(r.stdout.toString(), 'hello from the local app\n');
    } finally {
      await second?.stop();
      await first.stop();
      await relay.stop();
      await app.stop();
    }
  });
});
