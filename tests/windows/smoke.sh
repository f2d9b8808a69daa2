#!/usr/bin/env bash
# Smoke test of the Windows program under wine:
#   - "-h" prints the usage text on standard error, UTF-8 accents intact, no
#     "\r\n" translation, nothing on standard output, exit status 0;
#   - a non-ASCII subdomain reaches the program intact (wmain + UTF-8), seen in
#     the "Conectando ao servidor" line as subdomain=t%C3%BAnel;
#   - an empty -url= ends with the Portuguese log line and status 1;
#   - TLS trusts SSL_CERT_FILE, and nothing planted in OpenSSL's compiled-in
#     folder (openssl.cnf, cert.pem) nor OPENSSL_CONF has any effect.
# Usage: tests/windows/smoke.sh path/to/quorvane.exe
# WINEPREFIX and WINEDEBUG are taken from the environment when set.
set -euo pipefail

exe=$(realpath "${1:?usage: smoke.sh quorvane.exe}")
export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
unset SSL_CERT_FILE SSL_CERT_DIR HTTP_PROXY http_proxy HTTPS_PROXY https_proxy

tmp=$(mktemp -d)
child=
server=
ssldir=
cleanup() {
  if [ -n "$child" ]; then kill "$child" 2>/dev/null || true; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  if [ -n "$ssldir" ]; then rm -rf "$(dirname "$ssldir")"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0

# Runs the program in the background until its standard error has a line
# matching the extended regex $1 (at most 30 s), then stops it by its pid.
# Further arguments: the program's arguments. Standard error goes to $errfile.
errfile=
runner=(wine)
run_until() {
  local want=$1
  shift
  "${runner[@]}" "$exe" "$@" >"$errfile.out" 2>"$errfile" &
  child=$!
  for _ in $(seq 1 300); do
    grep -qsE "$want" "$errfile" && break
    kill -0 "$child" 2>/dev/null || break
    sleep 0.1
  done
  kill "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  child=
}
ok() { echo "ok   - $1"; passed=$((passed + 1)); }
bad() {
  echo "FAIL - $1"
  shift
  for f in "$@"; do echo "  --- $f:"; sed 's/^/  | /' "$f"; done
  failed=$((failed + 1))
}

# 1. Help text.
status=0
wine "$exe" -h >"$tmp/help.out" 2>"$tmp/help.err" || status=$?
expected_entries=$(printf '%s\n' \
  '  -server string' \
  $'    \tA URL do servidor Quorvane (default "http://localhost:8080")' \
  '  -subdomain string' \
  $'    \tO subdomínio desejado (opcional)' \
  '  -url string' \
  $'    \tA URL da sua aplicação local (default "http://localhost:8080")')
first_line=$(head -n 1 "$tmp/help.err")
if [ "$status" -eq 0 ] && [ ! -s "$tmp/help.out" ] &&
   [[ $first_line == "Usage of "*quorvane.exe: ]] &&
   [ "$(tail -n +2 "$tmp/help.err")" = "$expected_entries" ] &&
   ! grep -q $'\r' "$tmp/help.err"; then
  ok "-h: usage text with accents intact, status 0"
else
  bad "-h: status $status, expected the usage text and status 0" "$tmp/help.err" "$tmp/help.out"
fi

# 2. A non-ASCII subdomain. The server port is closed, so each attempt fails
# at once; the first "Conectando ao servidor" line is all this needs.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
want="Conectando ao servidor: ws://127.0.0.1:$port/connect?subdomain=t%C3%BAnel"
errfile=$tmp/sub.err
run_until "Conectando ao servidor" -url http://127.0.0.1:9 -server "http://127.0.0.1:$port" -subdomain túnel
if grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} $(printf '%s' "$want" | sed 's/[.?]/\\&/g')\$" "$tmp/sub.err" &&
   grep -qE '^[0-9/]{10} [0-9:]{8} Iniciando Quorvane Client\.\.\.$' "$tmp/sub.err" &&
   ! grep -q $'\r' "$tmp/sub.err" && [ ! -s "$tmp/sub.err.out" ]; then
  ok "-subdomain túnel arrives as subdomain=t%C3%BAnel"
else
  bad "-subdomain túnel: expected the line \"$want\"" "$tmp/sub.err"
fi

# 3. An empty -url=: the Portuguese start-up error and status 1.
status=0
wine "$exe" -url= >"$tmp/empty.out" 2>"$tmp/empty.err" || status=$?
if [ "$status" -eq 1 ] &&
   grep -qE '^[0-9/]{10} [0-9:]{8} Os parâmetros --url e --server são obrigatórios\.$' "$tmp/empty.err" &&
   [ "$(wc -l <"$tmp/empty.err")" -eq 1 ]; then
  ok "-url=: one log line, status 1"
else
  bad "-url=: status $status, expected the log line and status 1" "$tmp/empty.err"
fi

# 4. TLS trust. A TLS 1.3-only server on loopback with a self-signed
# certificate; it answers the opening request with a plain HTTP page, so a
# dial whose TLS handshake succeeded ends with "websocket: bad handshake".
# Files planted in the folder compiled into OpenSSL as its OPENSSLDIR (inside
# this wine prefix) must change nothing: an openssl.cnf that caps TLS at 1.2
# and a cert.pem holding the server's certificate.
if command -v openssl >/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
  sslport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  openssl s_server -quiet -accept "127.0.0.1:$sslport" -cert "$tmp/cert.pem" -key "$tmp/key.pem" \
    -tls1_3 -www >"$tmp/s_server.log" 2>&1 </dev/null &
  server=$!
  for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $sslport), 1).close()" 2>/dev/null && break
    sleep 0.1
  done
  ssldir="$WINEPREFIX/drive_c/Program Files/Common Files/quorvane/ssl"
  mkdir -p "$ssldir/certs"
  printf '%s\n' 'openssl_conf = init' '[init]' 'ssl_conf = ssl' '[ssl]' 'system_default = sys' \
    '[sys]' 'MaxProtocol = TLSv1.2' >"$ssldir/openssl.cnf"
  cp "$tmp/cert.pem" "$ssldir/cert.pem"
  cp "$tmp/cert.pem" "$ssldir/certs/$(openssl x509 -noout -hash -in "$tmp/cert.pem").0"
  lost='Conexão perdida: falha ao conectar no servidor: '

  errfile=$tmp/tls-trusted.err
  SSL_CERT_FILE="$tmp/cert.pem" OPENSSL_CONF="$ssldir/openssl.cnf" \
    run_until "Conexão perdida" -server "https://127.0.0.1:$sslport" -url http://127.0.0.1:9
  if grep -qF "${lost}websocket: bad handshake" "$errfile"; then
    ok "SSL_CERT_FILE is trusted; TLS 1.3 despite a planted openssl.cnf and OPENSSL_CONF"
  else
    bad "SSL_CERT_FILE with a planted openssl.cnf: expected \"websocket: bad handshake\"" "$errfile"
  fi

  errfile=$tmp/tls-untrusted.err
  run_until "Conexão perdida" -server "https://127.0.0.1:$sslport" -url http://127.0.0.1:9
  if grep -qE "${lost}.*certificate" "$errfile"; then
    ok "a certificate planted in OpenSSL's folder is not trusted"
  else
    bad "planted cert.pem: expected a certificate verification failure" "$errfile"
  fi

  rm -rf "$(dirname "$ssldir")"
  ssldir=

  # The system ROOT store, which wine fills from the host's /etc/ssl/certs: a
  # private mount namespace (nothing changes for the host) shows it the test
  # certificate alone.
  if unshare -m true 2>/dev/null; then
    mkdir -p "$tmp/hostcerts"
    cp "$tmp/cert.pem" "$tmp/hostcerts/ca-certificates.crt"
    errfile=$tmp/tls-system.err
    runner=(unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs && exec wine "$@"' "$tmp/hostcerts")
    run_until "Conexão perdida" -server "https://127.0.0.1:$sslport" -url http://127.0.0.1:9
    runner=(wine)
    if grep -qF "${lost}websocket: bad handshake" "$errfile"; then
      ok "the system ROOT store is trusted"
    else
      bad "a certificate in the system ROOT store: expected \"websocket: bad handshake\"" "$errfile"
    fi
  else
    echo "skip - system ROOT store: no private mount namespace"
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
else
  echo "skip - TLS checks: no openssl command"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
