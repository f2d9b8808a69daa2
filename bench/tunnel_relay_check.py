#!/usr/bin/env python3
"""Checks the bench relay and the stand-in client on loopback before they are
trusted with figures: data both ways, many streams at once, half-closes.

  bench/tunnel_relay_check.py [--build build/bench] [--node-relay] [--client PATH]

Starts a TCP echo application, the relay (bench-relay, or with --node-relay the
development relay tests/peers/relay.js, an independent Yamux implementation)
and a tunnel client (bench-stub-client, or --client PATH for the real client,
which rebuilds the first request, so only the HTTP-shaped case is run then),
sends through the public port and compares what comes back. Prints one line per
case and "N passed, N failed". Every process it starts is stopped by its id.
"""
import argparse
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def echo_server():
    """Echoes every connection until the peer half-closes, then half-closes."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1024)

    def serve(c):
        with c:
            while True:
                b = c.recv(1 << 16)
                if not b:
                    break
                c.sendall(b)
            c.shutdown(socket.SHUT_WR)

    def loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv


def json_line(proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline()
        if line.strip().startswith(b"{"):
            return json.loads(line)
    raise RuntimeError("no JSON line from %s" % proc.args[0])


def roundtrip(port, payload, chunk=1 << 16, timeout=60):
    """Sends payload, half-closes, reads until end of stream; returns what came back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    got = []

    def reader():
        while True:
            try:
                b = s.recv(1 << 20)
            except OSError:
                return
            if not b:
                return
            got.append(b)

    t = threading.Thread(target=reader)
    t.start()
    for i in range(0, len(payload), chunk):
        s.sendall(payload[i:i + chunk])
    s.shutdown(socket.SHUT_WR)
    t.join(timeout)
    s.close()
    return b"".join(got)


def many(pub, n, size, case):
    """n streams at once, each echoing its own blob of about `size` bytes."""
    outs = [None] * n
    blobs = [os.urandom(size + i * 97) for i in range(n)]

    def one(i):
        try:
            outs[i] = roundtrip(pub, blobs[i], chunk=4096 + i)
        except OSError as e:
            outs[i] = repr(e).encode()

    ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(120)
    bad = [i for i in range(n) if outs[i] != blobs[i]]
    case("%d streams at once, %d+ bytes each" % (n, size), not bad, "bad streams %s" % bad[:5])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--node-relay", action="store_true")
    ap.add_argument("--client")
    args = ap.parse_args()

    procs = []
    results = []
    logs = [tempfile.TemporaryFile() for _ in range(2)]  # relay's and client's stderr

    def case(name, ok, detail=""):
        results.append(ok)
        print("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail else ""), flush=True)

    echo = echo_server()
    app_port = echo.getsockname()[1]
    try:
        if args.node_relay:
            relay = subprocess.Popen(["node", os.path.join(ROOT, "tests", "peers", "relay.js"), "--quiet"],
                                     stdout=subprocess.PIPE, stderr=logs[0])
        else:
            # A small acknowledgement limit makes public connections queue for their streams.
            relay = subprocess.Popen([os.path.join(args.build, "bench", "relay", "bench-relay"), "--quiet",
                                      "--max-unacked", "8"],
                                     stdout=subprocess.PIPE, stderr=logs[0])
        procs.append(relay)
        ports = json_line(relay)
        if args.client:
            cmd = [args.client, "-url", "http://127.0.0.1:%d" % app_port,
                   "-server", "http://127.0.0.1:%d" % ports["port"], "-subdomain", "check"]
        else:
            cmd = [os.path.join(args.build, "bench", "relay", "bench-stub-client"),
                   "--port", str(ports["port"]), "--local-port", str(app_port), "--quiet"]
        client = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=logs[1])
        procs.append(client)
        pub = ports["publicPort"]

        # Wait until a stream gets through.
        probe = b"GET /probe HTTP/1.1\r\nHost: check\r\nContent-Length: 0\r\n\r\n"
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                if roundtrip(pub, probe, timeout=2).startswith(b"GET /probe"):
                    break
            except OSError:
                pass
            time.sleep(0.2)

        got = roundtrip(pub, probe)
        case("small request echoed, then end of stream", got.startswith(b"GET /probe") and got.endswith(b"\r\n\r\n"),
             "%d bytes: %r" % (len(got), got[:100]))
        if args.client:
            # The real client rebuilds the first request; raw data follows it.
            body = os.urandom(8 << 20)
            head = b"POST /up HTTP/1.1\r\nHost: check\r\nContent-Length: %d\r\n\r\n" % len(body)
            got = roundtrip(pub, head + body)
            case("8 MiB body after a rebuilt head comes back whole", got.endswith(body), "%d bytes back" % len(got))
        else:
            big = os.urandom(64 << 20)
            t0 = time.time()
            got = roundtrip(pub, big)
            dt = time.time() - t0
            case("64 MiB both ways at once", hashlib.sha1(got).digest() == hashlib.sha1(big).digest(),
                 "%d bytes back, %.0f MB/s each way" % (len(got), len(big) / dt / 1e6))

            for n, size in ((200, 256 * 1024), (1000, 2048)):
                many(pub, n, size, case)

            # Public side closes without sending: the stream opens and ends cleanly.
            for _ in range(50):
                socket.create_connection(("127.0.0.1", pub)).close()
            got = roundtrip(pub, b"after", timeout=10)
            case("streams opened and closed at once leave the session working", got == b"after")
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        echo.close()
    # Sanitizer reports and protocol errors show up on standard error.
    for name, f in zip(("relay", "client"), logs):
        f.seek(0)
        bad = [l for l in f.read().decode(errors="replace").splitlines()
               if "Sanitizer" in l or "runtime error" in l or "protocol error" in l]
        case("no sanitizer report or protocol error from the %s" % name, not bad, "; ".join(bad[:3]))
    passed = sum(results)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
