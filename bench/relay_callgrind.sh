#!/usr/bin/env bash
# shellcheck disable=SC2034,SC2154  # bench_name, keep, work, app_port: bench/lib.sh
# User-space instructions of quorvane-relay under callgrind, per unit of
# work, with the client and nginx (the local application) outside valgrind:
#   - per keep-alive request: wrk, 64 connections in flight, 16-byte replies;
#   - per MiB of one download (bench-fetch, 256 MiB of zeros);
#   - per request with a new public connection each (bench-newconn, 64 in
#     flight).
# Callgrind's instrumentation is switched on only around each run (after a
# warm-up run of wrk and of the download), and its counters are dumped after
# it, so start-up and the tunnel's handshake are not counted. The counts
# move by about 1% between runs of the same binaries (how requests batch).
# Everything listens on 127.0.0.1 only; every process this script starts is
# stopped by its id on exit.
#
# Usage: bench/relay_callgrind.sh [--build DIR] [--keep]
#   --build DIR   build dir with the bench targets (default build/bench)
#   --keep        keep the work dir (callgrind files, logs) and print its path
# Needs: valgrind, wrk, nginx (bench/setup-bench), and
#   ninja -C build/bench quorvane quorvane-relay bench-fetch bench-newconn
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
keep=0
while (($#)); do
  case $1 in
    --build) build=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "relay_callgrind: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
bench_name=relay_callgrind
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
need valgrind; need callgrind_control; need wrk; need nginx; need curl
for b in quorvane quorvane-relay bench/apps/bench-fetch bench/apps/bench-newconn; do
  [[ -x $build/$b ]] || { echo "relay_callgrind: $build/$b missing" >&2; exit 1; }
done

bench_start_work
start_nginx $((256 << 20))
head -c 16 /dev/urandom > "$work/www/small.bin"

valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" \
  "$build/quorvane-relay" -listen 127.0.0.1:0 -conn-rate 1000000 -max-conns-per-ip 1000000 \
  2> "$work/relay.log" &
rpid=$!
pids+=("$rpid")
for _ in $(seq 300); do grep -q "listening on" "$work/relay.log" && break; sleep 0.1; done
port=$(grep -o 'listening on [^ ]*:[0-9]*' "$work/relay.log" | head -1 | sed 's/.*://')
[[ -n $port ]] || { echo "relay_callgrind: the relay did not start; see $work/relay.log" >&2; keep=1; exit 1; }
"$build/quorvane" -server "http://localhost:$port" -subdomain bench -url "http://127.0.0.1:$app_port" \
  2> "$work/client.log" &
pids+=($!)
for _ in $(seq 300); do grep -q "Aguardando" "$work/client.log" && break; sleep 0.1; done
curl -sf -o /dev/null -H 'Host: bench.localhost' "http://127.0.0.1:$port/small.bin" ||
  { echo "relay_callgrind: no answer through the tunnel; see $work" >&2; keep=1; exit 1; }

counted() {  # dump-name command...: runs the command with the relay counted
  local name=$1
  shift
  callgrind_control -i on "$rpid" > /dev/null 2>&1
  "$@"
  callgrind_control -d "$name" "$rpid" > /dev/null 2>&1
  callgrind_control -i off "$rpid" > /dev/null 2>&1
}
dumped() { awk '/^totals:/ {print $2}' "$(grep -l "^desc: Trigger: dump $1" "$work"/callgrind.out.*)"; }

log "keep-alive requests"
wrk -t 2 -c 64 -d 2 -H 'Host: bench.localhost' "http://127.0.0.1:$port/small.bin" > /dev/null
counted keepalive wrk -t 2 -c 64 -d 6 -H 'Host: bench.localhost' "http://127.0.0.1:$port/small.bin" \
  > "$work/wrk.txt"
log "download"
fetch=("$build/bench/apps/bench-fetch" --port "$port" --path /big.bin --host-header bench.localhost)
"${fetch[@]}" > /dev/null
counted download "${fetch[@]}" > "$work/fetch.txt"
log "new connections"
counted newconn "$build/bench/apps/bench-newconn" --port "$port" --path /small.bin \
  --host-header bench.localhost --conns 64 --duration 5 > "$work/newconn.txt"

requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
bytes=$(awk '{print $1}' "$work/fetch.txt")
read -r _ _ _ ncRequests ncErrors < "$work/newconn.txt"
if grep -q "Non-2xx\|Socket errors" "$work/wrk.txt" || ((ncErrors != 0)) || ((bytes != 256 << 20)); then
  echo "relay_callgrind: failed requests or a short download; see $work" >&2
  keep=1
fi
awk -v i="$(dumped keepalive)" -v n="$requests" 'BEGIN {printf "keep-alive (c=64): %d requests, %.0f instructions per request\n", n, i / n}'
awk -v i="$(dumped download)" -v b="$bytes" 'BEGIN {printf "download: %d bytes, %.0f instructions per MiB\n", b, i / (b / 1048576)}'
awk -v i="$(dumped newconn)" -v n="$ncRequests" 'BEGIN {printf "new connection each (c=64): %d requests, %.0f instructions per request\n", n, i / n}'
