#!/usr/bin/env python3
"""Captures real answers of etcd's JSON gateway as seeds of the etcd_reply
fuzz target: starts one etcd member (Debian's etcd-server) on loopback in a
temporary folder, sends the requests the client sends, and writes each raw
HTTP answer, followed by the harness's control bytes (the parser to use, a
cut point), into fuzz/corpus/etcd_reply/. The member is stopped by its pid."""
import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "etcd_reply")
# The harness's parser numbers (etcd_reply.cpp).
GRANT, KEEPALIVE, TTL, REVOKE, RANGE, PUT, TXN, MEMBERS, WATCH, ERROR = range(10)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def b64(s):
    return base64.b64encode(s.encode()).decode()


def exchange(port, path, body, seconds=1.0):
    """The raw answer to one POST, read until the body ends or `seconds` pass."""
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\nGrpc-Metadata-Hasleader: true\r\n\r\n" % (path.encode(), len(data))
              + data)
    s.settimeout(0.2)
    out = b""
    end = time.time() + seconds
    while time.time() < end:
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        if not d:
            break
        out += d
        if out.endswith(b"\r\n0\r\n\r\n") or (b"Content-Length" in out and done_by_length(out)):
            break
    s.close()
    return out


def done_by_length(out):
    head, _, body = out.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return False


def put(answer, parser):
    os.makedirs(root, exist_ok=True)
    for cut in (0, 37, 200):
        data = answer + bytes([cut, parser])
        name = "capture-" + hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


def main():
    etcd = shutil.which("etcd")
    if not etcd:
        raise SystemExit("etcd is not installed (scripts/setup installs it)")
    tmp = tempfile.mkdtemp(prefix="quorvane-capture-")
    cport, pport = free_port(), free_port()
    member = subprocess.Popen(
        [etcd, "--name", "c1", "--data-dir", tmp + "/data",
         "--listen-client-urls", "http://127.0.0.1:%d" % cport,
         "--advertise-client-urls", "http://127.0.0.1:%d" % cport,
         "--listen-peer-urls", "http://127.0.0.1:%d" % pport,
         "--initial-advertise-peer-urls", "http://127.0.0.1:%d" % pport,
         "--initial-cluster", "c1=http://127.0.0.1:%d" % pport],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                if b"true" in exchange(cport, "/health", {}, 0.3):
                    break
            except OSError:
                pass
            time.sleep(0.1)
        grant = exchange(cport, "/v3/lease/grant", {"TTL": "6"})
        put(grant, GRANT)
        lease = json.loads(grant.partition(b"\r\n\r\n")[2])["ID"]
        put(exchange(cport, "/v3/lease/keepalive", {"ID": lease}), KEEPALIVE)
        put(exchange(cport, "/v3/lease/keepalive", {"ID": "1"}), KEEPALIVE)
        put(exchange(cport, "/v3/lease/timetolive", {"ID": lease}), TTL)
        key = "/quorvane/D/names/demo"
        value = json.dumps({"node": "n1", "shard": 0, "token": "1a2b3c4d", "claim": "n1-1"})
        txn = {"compare": [{"key": b64(key), "target": "CREATE", "result": "EQUAL", "create_revision": "0"}],
               "success": [{"request_put": {"key": b64(key), "value": b64(value), "lease": lease}}],
               "failure": [{"request_range": {"key": b64(key)}}]}
        put(exchange(cport, "/v3/kv/txn", txn), TXN)
        put(exchange(cport, "/v3/kv/txn", txn), TXN)
        put(exchange(cport, "/v3/kv/put", {"key": b64("/quorvane/D/nodes/n1"),
                                           "value": b64('{"link":"127.0.0.1:7000","state":"serving"}'),
                                           "lease": lease}), PUT)
        put(exchange(cport, "/v3/kv/range", {"key": b64("/quorvane/D/"), "range_end": b64("/quorvane/D0")}), RANGE)
        put(exchange(cport, "/v3/kv/range", {"key": b64("/nothing")}), RANGE)
        put(exchange(cport, "/v3/cluster/member/list", {}), MEMBERS)
        delete = {"compare": [{"key": b64(key), "target": "CREATE", "result": "EQUAL", "create_revision": "2"}],
                  "success": [{"request_delete_range": {"key": b64(key)}}]}
        put(exchange(cport, "/v3/kv/txn", delete), TXN)
        put(exchange(cport, "/v3/watch", {"create_request": {
            "key": b64("/quorvane/D/"), "range_end": b64("/quorvane/D0"), "start_revision": "1",
            "progress_notify": True, "prev_kv": True}}, 1.5), WATCH)
        exchange(cport, "/v3/kv/compaction", {"revision": "3"})
        put(exchange(cport, "/v3/watch", {"create_request": {
            "key": b64("/quorvane/D/"), "start_revision": "2"}}, 1.0), WATCH)
        put(exchange(cport, "/v3/lease/revoke", {"ID": lease}), REVOKE)
        put(exchange(cport, "/v3/lease/revoke", {"ID": lease}), ERROR)
        put(exchange(cport, "/v3/kv/range", {"key": b64("/x"), "revision": "1"}), ERROR)
        put(exchange(cport, "/v3/kv/range", {"key": "not base64"}), ERROR)
    finally:
        member.terminate()
        member.wait(5)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
