#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into fuzz/corpus/.

The inputs follow the harnesses' layout: data bytes at the front, control
bytes (piece sizes, choices) read from the back. The cases mirror the unit
tests: ordinary traffic, each feature once, and the classic edge cases.
Run it again after changing a harness's input layout."""
import hashlib
import os
import re
import struct
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- ws_frames
def frame(op, payload, fin=True, rsv1=False, mask=None):
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | op
    n = len(payload)
    m = 0x80 if mask is not None else 0
    if n < 126:
        h = bytes([b0, m | n])
    elif n < 65536:
        h = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        h = bytes([b0, m | 127]) + struct.pack(">Q", n)
    if mask is not None:
        h += mask
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    return h + payload


def ws(data, piece, opts):
    # opts: bit 0 compression, bit 1 piecewise reads, bits 2-6 buffer size - 1,
    # bit 7 the server role (the frames come from a client, masked)
    put("ws_frames", data + bytes([piece]) * len(data) + bytes([opts]))


hello_deflate = bytes([0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00])
ws_cases = [
    frame(1, b"hello") + frame(2, bytes(range(40))),
    frame(1, b"Hel", fin=False) + frame(9, b"p") + frame(0, b"lo"),
    frame(2, b"x" * 200) + frame(10, b"") + frame(8, struct.pack(">H", 1000) + b"bye"),
    frame(9, b"ping!") + frame(8, b""),
    frame(8, struct.pack(">H", 1005)),
    frame(8, b"\x03"),
    frame(8, struct.pack(">H", 1000) + b"\xff\xfe"),
    frame(1, b"\xc3\x28"),
    frame(1, b"masked", mask=b"\x01\x02\x03\x04"),
    frame(0, b"orphan continuation"),
    frame(3, b"reserved opcode"),
    frame(9, b"fragmented ping", fin=False),
    frame(9, b"p" * 126),
    bytes([0x82, 0x7F]) + struct.pack(">Q", 1 << 63),
    bytes([0x82, 0x7F]) + struct.pack(">Q", 70000) + b"short",
    frame(2, b"y" * 70000)[:300],
    frame(1, b"a", fin=False) + frame(1, b"b"),
]
for c in ws_cases:
    ws(c, 7, 0)
    ws(c, 0, 2 | (3 << 2))
# The server role: a client's messages cut into masked frames, with a ping
# between the fragments, and faults among them.
k1, k2, k3 = b"\x11\x22\x33\x44", b"\xa5\x5a\x0f\xf0", b"\x01\x02\x03\x04"
server_cases = [
    frame(2, b"a" * 40, fin=False, mask=k1) + frame(0, b"b" * 33, fin=False, mask=k2) +
    frame(9, b"pp", mask=k3) + frame(0, b"c" * 7, mask=k1) + frame(2, b"next", mask=k2),
    frame(1, b"x" * 300, fin=False, mask=k1) + frame(0, b"y" * 5, mask=k2) + frame(8, b"", mask=k3),
    frame(2, b"a", fin=False, mask=k1) + frame(2, b"b", mask=k2),
    frame(2, b"a", fin=False, mask=k1) + frame(0, b"unmasked"),
]
for c in server_cases:
    ws(c, 0, 0x80)
    ws(c, 5, 0x80 | 2 | (31 << 2))
    ws(c, 3, 0x80 | 2 | (2 << 2))
ws(frame(1, hello_deflate, rsv1=True) + frame(1, b"plain"), 3, 1)
ws(frame(1, hello_deflate[:3], rsv1=True, fin=False) + frame(0, hello_deflate[3:]), 1, 3 | (15 << 2))
ws(frame(1, b"\xff\xff\xff", rsv1=True), 31, 1)
ws(frame(1, b"no compression", rsv1=True), 31, 0)
ws(frame(9, b"", rsv1=True), 31, 1)

# ---------------------------------------------------------------- ws_upgrade
good = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n")
for extra in [b"", b"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                   b"client_no_context_takeover\r\n",
              b"Sec-WebSocket-Extensions: permessage-deflate\r\n",
              b"Sec-WebSocket-Extensions: x-webkit-deflate-frame, permessage-deflate; client_max_window_bits=10\r\n",
              b"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover=\"1\"\r\n",
              b"Connection: keep-alive, upgrade\r\n"]:
    put("ws_upgrade", good + extra + b"\r\n" + b"\x81\x02hi")
put("ws_upgrade", good.replace(b"\r\n", b"\n") + b"\n")
put("ws_upgrade", b"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!")
put("ws_upgrade", b"HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
put("ws_upgrade", b"HTTP/1.0 200 OK\r\nX: a\r\n  continued\r\n\r\n")
put("ws_upgrade", b"HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
put("ws_upgrade", b"HTTP/2 101 Switching\r\n\r\n")
put("ws_upgrade", b"ICY 200 OK\r\n\r\n")

# ---------------------------------------------------------------- mux_frame
def yhdr(t, flags, sid, length, vsn=0):
    return struct.pack(">BBHII", vsn, t, flags, sid, length)


put("mux_frame", yhdr(1, 1, 1, 0) + yhdr(0, 4, 1, 5) + yhdr(2, 2, 0, 7) + yhdr(3, 0, 0, 1))
put("mux_frame", yhdr(9, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, vsn=1))


# ---------------------------------------------------------------- mux_session
class Script:
    def __init__(self, timing):
        self.data = b""
        self.ctl = [timing]

    def raw(self, b):
        assert 1 <= len(b) <= 64
        self.ctl += [0, len(b) - 1]
        self.data += b
        return self

    def frame(self, t, flags, sid, length, payload=b"", shift=False):
        assert length < 256 and sid < 8
        self.ctl += [3, t, flags, sid, length, 1 if shift else 0]
        if t == 0 and length:
            self.data += payload
        return self

    def accept(self):
        self.ctl += [5]
        return self

    def stream(self, idx, what):
        self.ctl += [6, idx, what]
        return self

    open = accept  # the same step opens a stream in the opening role

    def ping(self, long_wait):
        self.ctl += [11, 2, 1 if long_wait else 0]
        return self

    def go_away(self):
        self.ctl += [11, 1]
        return self

    def bytes(self):
        return self.data + bytes(reversed(self.ctl))


for timing in (0x0E, 0x0F, 0x01, 0x00):
    s = Script(timing)
    s.frame(1, 1, 1, 0).accept().frame(0, 0, 1, 5, b"GET /").stream(0, 0).stream(0, 1)
    s.frame(1, 0, 1, 64, shift=True).frame(2, 1, 0, 9).frame(0, 4, 1, 0).stream(0, 2)
    s.frame(1, 1, 3, 0).frame(0, 8, 3, 0).frame(3, 0, 0, 0)
    put("mux_session", s.bytes())
s = Script(0x0E)
s.raw(yhdr(1, 1, 1, 0)).raw(yhdr(0, 1, 3, 4) + b"abcd").accept().accept().raw(yhdr(1, 1, 1, 0))
s.raw(yhdr(0, 0, 9, 300000)).raw(yhdr(4, 0, 0, 0)).raw(yhdr(2, 0, 0, 1, vsn=1))
put("mux_session", s.bytes())
s = Script(0x0E)
s.raw(yhdr(1, 1, 1, 0)).accept().stream(0, 255 - 2).ctl += [9, 1]
s.frame(1, 0, 1, 255, shift=True).stream(0, 1).ctl += [10, 1]
put("mux_session", s.bytes())
# The opening role (timing bit 0x10): streams 1, 3, 5 acknowledged, answered
# with data, refused; pings answered and not; Go Away; streams the peer opens.
for timing in (0x1E, 0x1F, 0x10):
    s = Script(timing)
    s.open().open().open().frame(1, 2, 1, 0).frame(0, 2, 3, 4, b"HTTP").frame(1, 8, 5, 0)
    s.stream(0, 1).stream(1, 0).ping(True).frame(2, 2, 0, 0).ping(False).stream(0, 2)
    s.frame(1, 1, 2, 0).frame(0, 4, 3, 0).go_away().open().frame(3, 0, 0, 0)
    put("mux_session", s.bytes())
s = Script(0x1E)
s.open().frame(1, 1, 1, 0).open()
put("mux_session", s.bytes())
s = Script(0x1E)
s.open().ctl += [9, 1]
s.ping(False).open().stream(0, 1).ctl += [10, 0]
put("mux_session", s.bytes())


# ---------------------------------------------------------------- http_request
def http(data, piece=31, buf=(63, 63)):
    for c in range(0, len(data) + 2):
        n = len(data) + c
        if n - n // 4 == len(data):
            break
    put("http_request", data + bytes([piece]) * c + bytes(buf))


reqs = [
    b"GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n",
    b"GET /a%20b/c?q=1&r=%zz HTTP/1.1\r\nHost: localhost:3000\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n",
    b"POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world",
    b"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
    b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\nX-Undeclared: 1\r\n\r\n",
    b"PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
    b"GET http://other.example:81/p?x HTTP/1.1\r\nHost: ignored\r\n\r\n",
    b"CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
    b"GET / HTTP/1.1\nHost: h\nX-Fold: a\n b\n\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: \xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent:\r\nConnection: keep-alive\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
    b"GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n",
    b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
]
for r in reqs:
    http(r)
http(reqs[3], piece=0, buf=(0, 0))

# ---------------------------------------------------------------- http_head
def head(data, small=None, piece=31):
    # Control bytes from the back: the limit (odd: 64 + 16 * (c >> 1) bytes),
    # then piece sizes; the data is three quarters of what is left.
    limit = 0 if small is None else 1 | (small << 1)
    for c in range(0, len(data) + 2):
        n = len(data) + c
        if n - n // 4 == len(data):
            break
    put("http_head", data + bytes([piece]) * c + bytes([limit]))


heads = [
    b"GET /a?b=1 HTTP/1.1\r\nHost: demo.localhost:8080\r\nUser-Agent: curl\r\n\r\nxyz",
    b"GET / HTTP/1.1\nHost: Demo.Localhost.\n\n",
    b"\r\n\nPOST /p HTTP/1.1\r\nHost: h\nX-Fold: a\r\n b\r\n\nbody",
    b"GET http://Demo.Example:81/x HTTP/1.1\r\nHost: other\r\n\r\n",
    b"CONNECT demo.example:443 HTTP/1.1\r\nHost: demo.example:443\r\n\r\n",
    b"GET / HTTP/1.0\r\n\r\n",
    b"GET * HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
    b"GET / HTTP/2.0\r\nHost: h\r\n\r\n",
    b"GET / HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
    b"GET foo HTTP/1.1\r\nHost: h\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n",
    b"GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1,\r\n 10.0.0.2\r\nHost: h\r\nx-forwarded-for:\r\n"
    b"X-FORWARDED-PROTO: https\r\nX-Forwarded-Host: a\r\nX-Forwarded-Host: b\r\n\r\n",
    b"GET / HTTP/1.0\nX-Forwarded-Host: evil\nX-Forwarded-For : x\n\n",
]
for h in heads:
    head(h)
head(b"GET / HTTP/1.1\r\nHost: h\r\nX: " + b"a" * 200 + b"\r\n\r\n", small=4, piece=0)
head(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n", small=0, piece=0)

# ---------------------------------------------------------------- ws_server_upgrade
upgrade = (b"GET /connect?subdomain=demo HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")
put("ws_server_upgrade", upgrade)
for old, new in [(b"GET ", b"POST "), (b"HTTP/1.1", b"HTTP/1.0"), (b"websocket", b"h2c"),
                 (b"Connection: Upgrade", b"Connection: keep-alive, upgrade"),
                 (b"Connection: Upgrade", b"Connection: close"), (b"13", b"8"),
                 (b"dGhlIHNhbXBsZSBub25jZQ==", b"dGhlIHNhbXBsZSBub25jZQ"),
                 (b"Sec-WebSocket-Version: 13\r\n", b""),
                 (b"Sec-WebSocket-Version: 13\r\n", b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Version: 8\r\n"),
                 (b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", b"")]:
    put("ws_server_upgrade", upgrade.replace(old, new, 1))

# ---------------------------------------------------------------- url
src = open(os.path.join(os.path.dirname(root), "..", "tests", "unit", "base", "url_test.cpp"),
           encoding="utf-8").read()
for m in sorted(set(re.findall(r'\{"((?:[^"\\]|\\.)*)", "', src)))[:120]:
    put("url", m.encode().decode("unicode_escape").encode("latin-1", "replace"))
for u in ["ws://127.0.0.1:8080/connect?subdomain=a+b", "wss://relay.example/connect?subdomain=%E4",
          "socks5://u:p@127.0.0.1:1080", "http://[::1]:3000/", "a=1&b=2;c=3&d=%zz&e+f=g+h",
          "[::1]:80", "host:port:extra", "mailto:x@y", "//host/path", "/just/path?q#f"]:
    put("url", u.encode())

# ---------------------------------------------------------------- flags
for a in [["-url", "http://localhost:3000", "-server", "https://relay.example", "-subdomain", "abc"],
          ["--url=http://localhost:3000", "--", "-server", "x"], ["-h"], ["--help"], ["-url"],
          ["-bogus"], ["-url=", "-server="], ["---url", "x"], ["-subdomain", "a", "rest", "-url", "b"],
          ["-", "x"], ["-=x"], ["-help=false"]]:
    put("flags", b"\0".join(x.encode() for x in a))


# ---------------------------------------------------------------- proxy_reply
def proxy(data, socks, ctl=()):
    # ctl: the control bytes in the order the harness reads them after the
    # socks flag (SOCKS5: user flag, host flag; CONNECT: piece sizes).
    ctl = list(ctl)
    while True:
        n = len(data) + len(ctl)
        if n - n // 4 == len(data):
            break
        if n - n // 4 > len(data):
            data += b"\0"  # bytes after the last reply are never read
        else:
            ctl.append(255)
    put("proxy_reply", data + bytes(reversed(ctl)) + bytes([1 if socks else 0]))


proxy(b"HTTP/1.1 200 Connection established\r\n\r\n", False, [9] * 8)
proxy(b"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n\x16\x03\x01", False, [0] * 8)
proxy(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", False, [3] * 8)
proxy(b"HTTP/1.1 200\nX: y\n\n", False, [1] * 8)
proxy(b"garbage\r\n\r\n", False)
proxy(b"\x05\x00" + b"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", True, [0, 0])
proxy(b"\x05\x02\x01\x00" + b"\x05\x00\x00\x03\x0brelay.local\x01\xbb", True, [1, 1])
proxy(b"\x05\x00" + b"\x05\x00\x00\x04" + bytes(16) + b"\x00\x50", True, [0, 1])
proxy(b"\x05\x02\x01\x01", True, [1, 0])
proxy(b"\x05\xff", True, [0, 0])
proxy(b"\x05\x00\x05\x05\x00\x01", True, [0, 0])
proxy(b"\x04\x00", True, [0, 0])

# ---------------------------------------------------------------- tokens
# Token files, from the unit tests' table: good files, and one bad line each.
for t in [b"# tokens of the team\n\nalpha-secret  alice  Alice-*\r\n   \t \n\tbeta!#$%&  *   # comment\n"
          b"gamma ci-* deploy #ci\n  # indented\ndelta x",
          b"", b"# only a comment\n\n", b"t " + b"a" * 63 + b" " + b"b" * 62 + b"*\n",
          b"ok a\nlonely\n", b"tok\x01x a\n", b"t\xc3\xa9 a\n", b"t a\n\n\n# c\nt b\n", b"t a_b\n", b"t a*b\n",
          b"t **\n", b"t -a\n", b"t -*\n", b"t a-\n", b"t " + b"a" * 64 + b"\n", b"t " + b"a" * 63 + b"*\n",
          b"t deploy#ci\n", b"s3cr3t-t0ken a.b\n"]:
    put("tokens", t)
# ---------------------------------------------------------------- tls_hello
# ClientHellos as a TLS client library writes them: with and without a
# server name, ALPN lists with and without http/1.1, TLS 1.2 only, and a
# hello cut short.
import ssl


def hello(server_name, alpn, maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if maximum is not None:
        ctx.maximum_version = maximum
    if alpn:
        ctx.set_alpn_protocols(alpn)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(inc, out, server_hostname=server_name)
    try:
        conn.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


for name, alpn, maximum in [("app.tunnel.test", ["http/1.1"], None), ("app.tunnel.test", ["h2", "http/1.1"], None),
                            ("app.tunnel.test", ["h2"], None), (None, ["http/1.1"], None),
                            ("tunnel.test", [], None), ("a.b.tunnel.test", ["http/1.1"], None),
                            ("other.example", ["http/1.1"], ssl.TLSVersion.TLSv1_2),
                            ("xn--bcher-kva.tunnel.test", ["http/1.0", "http/1.1"], None)]:
    put("tls_hello", hello(name, alpn, maximum))
put("tls_hello", hello("app.tunnel.test", ["http/1.1"])[:60])
# ---------------------------------------------------------------- http_exchange
def exchange(up, down, closes=False, small=None, waiting=0, piece=63):
    # From the back: the client part's length (high byte first), an options
    # byte (bit 0 the server ends, bit 1 small limits: heads of 64 + 32 *
    # bits 2-4, 1 + bits 5-7 requests waiting), then piece sizes; the data is
    # three quarters of what is left.
    opts = 1 if closes else 0
    if small is not None:
        opts |= 2 | (small << 2) | (waiting << 5)
    data = up + down


# ---------------------------------------------------------------- proxy_header
def proxy_header(data, piece=31):
    # Control bytes from the back: piece sizes; the data is three quarters.
    for c in range(0, len(data) + 2):
        n = len(data) + c
        if n - n // 4 == len(data):
            break
    put("http_exchange", data + bytes([piece]) * c + bytes([opts, len(up) & 0xFF, len(up) >> 8]))


get = b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"
ok0 = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
ws_up = b"GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
chunks = b"3;ext=\"v\"\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n"
exchanges = [
    (get + b"POST /b HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 5\r\n\r\nhello"
     b"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + get,
     ok0 * 4, False),
    (b"GET http://Other.Example.:8080/x HTTP/1.1\r\nHost: h\r\n\r\n\r\nGET / HTTP/1.0\r\n\r\n", ok0 * 2, False),
    (b"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + get * 3,
     b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"
     b"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n" + ok0, False),
    (get * 2, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 102\r\n\r\n" + ok0, False),
    (get * 2, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nwiki\r\n0\r\nX-T: 1\r\n\r\n"
     b"HTTP/1.0 200 OK\nContent-Length: 1\n\nx", False),
    (get, b"HTTP/1.0 200 OK\r\nServer: old\r\n\r\nuntil the close", True),
    (get, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b", True),
    (ws_up + b"\x81\x05hello\x88\x00", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x00", False),
    (ws_up + get, b"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 3\r\n\r\nno!" + ok0, False),
    (b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n\x16\x03\x01", b"HTTP/1.1 200 Connection Established\r\n\r\n\x16\x03", False),
    (b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n" + get,
     b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno" + ok0, False),
    (b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", ok0, False),
    (b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3, 4\r\n\r\nabc", ok0, False),
    (b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ok0, False),
    (b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", ok0, False),
    (get + b"GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For : 6.6.6.6\r\n\r\n", ok0, False),
    (b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n", b"", False),
    (get, b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", False),
    (get, b"HTTP/1.1 200 OK\r\nX: a\r\n folded\r\nContent-Length : 5\r\n\r\n", False),
    (get, b"HTTP/1.1 600 Nope\r\n\r\n", False),
    (get, b"HTTP/1.1 200 OK\r\nX: a\rContent-Length: 5\r\n\r\n", False),
    (get, ok0 * 2, False),
    (get, b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", True),
    (b"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n", b"HTTP/1.1 101 Switching Protocols\r\n\r\n", False),
]
for up, down, closes in exchanges:
    exchange(up, down, closes)
    exchange(up, down, closes, piece=0)
exchange(get * 4, ok0 * 4, small=0, waiting=1)
exchange(get + b"GET /x HTTP/1.1\r\nHost: h\r\nX: " + b"a" * 80 + b"\r\n\r\n", ok0, small=0, piece=5)
# A chunked body alone (the client part goes through the scanner too).
exchange(chunks + b"GET", b"", piece=2)
    put("proxy_header", data + bytes([piece]) * c)


v2sig = bytes.fromhex("0d0a0d0a000d0a515549540a")
v2addr4 = bytes.fromhex("c0000201 c6336407 dc8c 01bb")
v2addr6 = bytes.fromhex("20010db8000000000000000000000001 00000000000000000000ffffc6336407 9c40 0050")


def v2(ver_cmd, fam, block):
    return v2sig + bytes([ver_cmd, fam]) + struct.pack(">H", len(block)) + block


ff6 = b"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
for data in [
    b"PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\nGET / HTTP/1.1\r\nHost: 192.168.0.11\r\n\r\n",
    b"PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n",
    b"PROXY TCP6 " + ff6 + b" " + ff6 + b" 65535 65535\r\n",
    b"PROXY TCP6 2001:db8::1 ::ffff:192.0.2.1 0 80\r\n",
    b"PROXY UNKNOWN\r\n\x16\x03\x01",
    b"PROXY UNKNOWN " + ff6 + b" " + ff6 + b" 65535 65535\r\n",
    b"PROXY TCP4 192.0.2.01 198.51.100.7 1234 443\r\n",
    b"PROXY TCP4 192.0.2.1 198.51.100.7 01234 443\r\n",
    b"PROXY TCP4 192.0.2.1 198.51.100.7 1234 443\n",
    b"GET / HTTP/1.1\r\n\r\n",
    v2(0x21, 0x11, v2addr4) + b"GET /",
    v2(0x21, 0x21, v2addr6),
    v2(0x21, 0x11, v2addr4 + bytes.fromhex("04 0003 000000 01 0002 6832 ea 0007 01767063652d31")),
    v2(0x21, 0x11, v2addr4 + bytes.fromhex("03 0004 e89f9193")),
    v2(0x20, 0x00, b"") + b"GET /healthz",
    v2(0x21, 0x00, b"abc"),
    v2(0x21, 0x12, v2addr4),
    v2(0x21, 0x31, b"u" * 216),
    v2(0x21, 0x11, v2addr4[:11]),
    v2(0x21, 0x11, v2addr4 + b"\x04\x00"),
    v2sig + b"\x21\x11\x04\x01",
]:
    proxy_header(data)
    proxy_header(data, piece=0)


# ---------------------------------------------------------------- client_hello_sni
def client_hello_sni(data, record=0, piece=31):
    # Control bytes from the back: the record size for the framing again (0:
    # 16384), then piece sizes; the data is three quarters of what is left.
    for c in range(0, len(data) + 2):
        n = len(data) + c
        if n - n // 4 == len(data):
            break
    put("client_hello_sni", data + bytes([piece]) * c + bytes([record]))


def reframe(records, size):
    msg, pos = b"", 0
    while pos < len(records):
        n = struct.unpack(">H", records[pos + 3:pos + 5])[0]
        msg += records[pos + 5:pos + 5 + n]
        pos += 5 + n
    out = b""
    for at in range(0, len(msg), size):
        part = msg[at:at + size]
        out += b"\x16\x03\x01" + struct.pack(">H", len(part)) + part
    return out


for name, alpn, maximum in [("app.tunnel.test", ["http/1.1"], None), (None, ["http/1.1"], None),
                            ("Demo.Example.COM.", [], ssl.TLSVersion.TLSv1_2), (None, [], ssl.TLSVersion.TLSv1_2)]:
    h = hello(name, alpn, maximum)
    client_hello_sni(h)
    client_hello_sni(h, record=7)
    client_hello_sni(reframe(h, 100), record=0)
client_hello_sni(reframe(hello("app.tunnel.test", ["http/1.1"]), 1)[:900], record=3)
client_hello_sni(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
client_hello_sni(b"\x80\x2e\x01\x03\x01")
client_hello_sni(b"\x16\x03\x01\x00\x04\x01\xff\xff\xff")
print("seeds written", file=sys.stderr)
