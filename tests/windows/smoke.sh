#!/usr/bin/env bash
# Smoke test of the Windows program under wine:
#   - "-h" prints the usage text on standard error, UTF-8 accents intact, no
#     "\r\n" translation, nothing on standard output, exit status 0;
#   - a non-ASCII subdomain reaches the program intact (wmain + UTF-8), seen in
#     the "Conectando ao servidor" line as subdomain=t%C3%BAnel;
#   - an empty -url= ends with the Portuguese log line and status 1.
# Usage: tests/windows/smoke.sh path/to/quorvane.exe
# WINEPREFIX and WINEDEBUG are taken from the environment when set.
set -euo pipefail

exe=$(realpath "${1:?usage: smoke.sh quorvane.exe}")
export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
unset SSL_CERT_FILE SSL_CERT_DIR HTTP_PROXY http_proxy HTTPS_PROXY https_proxy

tmp=$(mktemp -d)
child=
cleanup() {
  if [ -n "$child" ]; then kill "$child" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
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
wine "$exe" -url http://127.0.0.1:9 -server "http://127.0.0.1:$port" -subdomain túnel \
  >"$tmp/sub.out" 2>"$tmp/sub.err" &
child=$!
want="Conectando ao servidor: ws://127.0.0.1:$port/connect?subdomain=t%C3%BAnel"
for _ in $(seq 1 300); do
  grep -qF "$want" "$tmp/sub.err" && break
  kill -0 "$child" 2>/dev/null || break
  sleep 0.1
done
kill "$child" 2>/dev/null || true
wait "$child" 2>/dev/null || true
child=
if grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} $(printf '%s' "$want" | sed 's/[.?]/\\&/g')\$" "$tmp/sub.err" &&
   grep -qE '^[0-9/]{10} [0-9:]{8} Iniciando Quorvane Client\.\.\.$' "$tmp/sub.err" &&
   ! grep -q $'\r' "$tmp/sub.err" && [ ! -s "$tmp/sub.out" ]; then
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
