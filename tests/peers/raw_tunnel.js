// A tunnel client written by hand for tests that need to misbehave: the
// WebSocket opening handshake (RFC 6455 section 4.1) and framing on a plain
// TCP socket, and Yamux frames read and written one by one, so that a test
// decides exactly what is acknowledged, what is sent and when reading stops.
//
//   const t = await openRawTunnel({ port, subdomain: 'x' });
//   t.onFrame = (f) => { ... };          // every Yamux frame the relay sends
//   t.send(yamuxFrame(TYPE.data, 0, 7, Buffer.from('hi')));
//   t.stopReading(); t.destroy();
//
// A frame is {version, type, flags, streamId, length, payload}; payload is
// the Data frame's bytes (empty for the other types). Yamux Pings from the
// relay are answered while reading goes on; WebSocket Pings get their Pong.
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';

export const TYPE = { data: 0, windowUpdate: 1, ping: 2, goAway: 3 };
export const FLAG = { syn: 1, ack: 2, fin: 4, rst: 8 };

// One Yamux frame: the 12-byte header (version 0) and the payload; for a
// frame other than Data, `payloadOrLength` is the header's length field.
export function yamuxFrame(type, flags, streamId, payloadOrLength = 0) {
  const payload = Buffer.isBuffer(payloadOrLength) ? payloadOrLength : Buffer.alloc(0);
  const length = Buffer.isBuffer(payloadOrLength) ? payload.length : payloadOrLength;
  const h = Buffer.alloc(12);
  h.writeUInt8(0, 0);
  h.writeUInt8(type, 1);
  h.writeUInt16BE(flags, 2);
  h.writeUInt32BE(streamId, 4);
  h.writeUInt32BE(length, 8);
  return Buffer.concat([h, payload]);
}

// A masked client frame (FIN set) carrying `payload`.
function wsFrame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, 0x80 | n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, n >> 8, n & 0xff])
      : (() => { const b = Buffer.alloc(10); b[0] = 0x80 | opcode; b[1] = 0x80 | 127; b.writeBigUInt64BE(BigInt(n), 2); return b; })();
  const key = randomBytes(4);
  const body = Buffer.alloc(n);
  for (let i = 0; i < n; i++) body[i] = payload[i] ^ key[i & 3];
  return Buffer.concat([head, key, body]);
}

// Resolves once the relay has granted the tunnel ({name}); rejects with its
// ERROR: reason or when the connection fails first.
export function openRawTunnel({ port, host = '127.0.0.1', subdomain = '', domain = 'localhost', timeoutMs = 10000 }) {
  const sock = connect({ port, host });
  sock.setNoDelay(true);
  const t = {
    name: null,
    sock,
    onFrame: null,
    frames: 0,
    closed: once(sock, 'close'),
    // Writes raw Yamux bytes as one binary WebSocket message.
    send(bytes) { sock.write(wsFrame(0x2, bytes)); },
    stopReading() { reading = false; sock.pause(); },
    destroy() { sock.destroy(); },
  };
  let reading = true;
  let buf = Buffer.alloc(0);    // unparsed socket bytes
  let ystream = Buffer.alloc(0);  // unparsed Yamux bytes
  let headDone = false;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no grant in time')); }, timeoutMs);
    const fail = (err) => { clearTimeout(timer); sock.destroy(); reject(err); };
    sock.on('error', (err) => { if (t.name === null) fail(err); });
    sock.on('close', () => { if (t.name === null) fail(new Error('closed before the grant')); });
    sock.on('connect', () => {
      sock.write(`GET /connect?subdomain=${encodeURIComponent(subdomain)} HTTP/1.1\r\n`
        + `Host: ${domain}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
        + `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    const yamux = () => {
      while (ystream.length >= 12) {
        const length = ystream.readUInt32BE(8);
        const type = ystream[1];
        const total = 12 + (type === TYPE.data ? length : 0);
        if (ystream.length < total) return;
        const f = {
          version: ystream[0], type, flags: ystream.readUInt16BE(2), streamId: ystream.readUInt32BE(4),
          length, payload: ystream.subarray(12, total),
        };
        ystream = ystream.subarray(total);
        t.frames++;
        if (type === TYPE.ping && (f.flags & FLAG.syn)) t.send(yamuxFrame(TYPE.ping, FLAG.ack, 0, length));
        if (t.onFrame) t.onFrame(f);
        if (!reading) return;
      }
    };
    const ws = () => {
      while (buf.length >= 2 && reading) {
        let n = buf[1] & 0x7f;
        let at = 2;
        if (n === 126) { if (buf.length < 4) return; n = buf.readUInt16BE(2); at = 4; }
        else if (n === 127) { if (buf.length < 10) return; n = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + n) return;
        const opcode = buf[0] & 0x0f;
        const payload = buf.subarray(at, at + n);
        buf = buf.subarray(at + n);
        if (opcode === 0x1 && t.name === null) {
          const text = payload.toString();
          if (!text.startsWith('CONNECTED:')) { const e = new Error(text); e.refused = text; fail(e); return; }
          t.name = text.slice('CONNECTED:'.length);
          clearTimeout(timer);
          resolve(t);
        } else if (opcode === 0x2 || opcode === 0x0) {
          ystream = Buffer.concat([ystream, payload]);
          yamux();
        } else if (opcode === 0x9) {
          sock.write(wsFrame(0xa, payload));
        } else if (opcode === 0x8) {
          sock.end();
        }
      }
    };
    sock.on('data', (d) => {
      if (!reading) return;
      buf = Buffer.concat([buf, d]);
      if (!headDone) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        if (!/^HTTP\/1\.1 101 /.test(head)) { fail(new Error(`no upgrade: ${head.split('\r\n')[0]}`)); return; }
        headDone = true;
        buf = buf.subarray(end + 4);
      }
      ws();
    });
  });
}
