// The X-Forwarded-* fields as the local application receives them: curl
// through the real relay and the real client to the Node local application,
// whose /inspect answers the header lines it got.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startRealRelay, startNamedLocalApp, startClient, curl } from './harness.js';

// A relay (with `relayArgs`), the local application and a client for "fwd";
// runs fn({port, fields}) and stops them all.
async function withTunnel(relayArgs, fn) {
  const relay = await startRealRelay(relayArgs);
  const app = await startNamedLocalApp('app');
  const client = startClient({ url: `http://127.0.0.1:${app.info.port}`,
    server: `http://localhost:${relay.info.port}`, subdomain: 'fwd' });
  try {
    await client.waitForLine(/Aguardando requisições\.\.\./, { timeoutMs: 20000 });
    const port = relay.info.port;
    // The forwarding fields the application got for a request with these
    // extra header lines: lower-case name -> values in order.
    const fields = async (headers = []) => {
      const r = await curl([...headers.flatMap((h) => ['-H', h]), `http://fwd.localhost:${port}/inspect`]);
      assert.equal(r.status, 0, r.stderr);
      const raw = JSON.parse(r.stdout.toString()).rawHeaders;
      const out = {};
      for (let i = 0; i < raw.length; i += 2) {
        const name = raw[i].toLowerCase();
        if (name.startsWith('x-forwarded-')) (out[name] ??= []).push(raw[i + 1]);
      }
      return out;
    };
    await fn({ port, fields });
  } finally {
    await client.stop();
    await app.stop();
    await relay.stop();
  }
}

describe('forwarding fields', () => {
  test('added, appended to and replaced', async () => {
    await withTunnel([], async ({ port, fields }) => {
      assert.deepEqual(await fields(), {
        'x-forwarded-for': ['127.0.0.1'],
        'x-forwarded-proto': ['http'],
        'x-forwarded-host': [`fwd.localhost:${port}`],
      });
      assert.deepEqual(await fields(['X-Forwarded-For: 10.1.2.3', 'x-forwarded-for: 10.4.5.6, 2001:db8::1',
        'X-Forwarded-Proto: https', 'X-Forwarded-Host: evil.example']), {
        'x-forwarded-for': ['10.1.2.3, 10.4.5.6, 2001:db8::1, 127.0.0.1'],
        'x-forwarded-proto': ['http'],
        'x-forwarded-host': [`fwd.localhost:${port}`],
      });
    });
  });

  test('-forwarded-headers=false passes the head on as sent', async () => {
    await withTunnel(['-forwarded-headers=false'], async ({ fields }) => {
      assert.deepEqual(await fields(), {});
      assert.deepEqual(await fields(['X-Forwarded-For: 10.1.2.3', 'X-Forwarded-Proto: https']), {
        'x-forwarded-for': ['10.1.2.3'],
        'x-forwarded-proto': ['https'],
      });
    });
  });
});
