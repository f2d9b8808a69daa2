# shellcheck shell=bash disable=SC2034,SC2154
# Shared helpers of the bench drivers (tunnel_bench.sh, relay_bench.sh).
# Source it after setting:
#   bench_name   prefix of error messages ("tunnel_bench")
#   keep         1 to keep the work dir on exit
# bench_start_work creates $work and the exit trap that stops every process
# whose id is in the array pids (by id only) and removes $work.

need() { command -v "$1" >/dev/null || { echo "$bench_name: $1 missing (run bench/setup-bench)" >&2; exit 1; }; }

bench_start_work() {
  local base=/tmp
  [[ -d /dev/shm && -w /dev/shm ]] && base=/dev/shm
  work=$(mktemp -d "$base/quorvane-bench.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if ((keep)); then echo "work dir kept: $work" >&2; else rm -rf "$work"; fi
}
log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
json_field() {  # file key: waits up to 5 s for the JSON line, prints the value
  local i
  for i in $(seq 50); do
    if [[ -s $1 ]] && grep -q "\"$2\"" "$1"; then
      sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" "$1" | head -1
      return
    fi
    sleep 0.1
  done
  echo "$bench_name: no $2 in $1" >&2
  return 1
}
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
sys_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $13}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# bench-slow-server ($slow_pid, logging to $work/slow.log): its count of open
# connections, asked for by signal.
slow_open() {
  kill -USR1 "$slow_pid"; sleep 0.1
  tail -1 "$work/slow.log" | sed -n 's/.*"open":\([0-9]*\).*/\1/p'
}
# Waits up to 60 s until bench-slow-server holds $1 connections; prints the
# last count it gave.
wait_slow_open() {
  local open=0 i
  for i in $(seq 600); do
    open=$(slow_open)
    (( ${open:-0} >= $1 )) && break
  done
  echo "${open:-0}"
}
clk_tck=$(getconf CLK_TCK)

# Prints "median min max" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m = NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; print m, v[1], v[NR]}'; }
# Converts wrk's latency text (812.00us, 1.23ms, 2.00s) to microseconds.
to_us() { awk -v t="$1" 'BEGIN { n = t + 0; if (t ~ /us$/) print n; else if (t ~ /ms$/) print n*1000; else if (t ~ /s$/) print n*1000000; else print n }'; }

# nginx as the local application, serving $work/www/big.bin ($1 bytes of
# zeros) and small.bin (100 random bytes) on 127.0.0.1:$app_port. Sets
# app_port; waits until it serves.
start_nginx() {
  local size=$1 i
  app_port=$(free_port)
  mkdir -p "$work/www" "$work/nginx"
  chmod 755 "$work" "$work/www"   # nginx workers read the files as another user
  log "generating the $size-byte file"
  head -c "$size" /dev/zero > "$work/www/big.bin"
  head -c 100 /dev/urandom > "$work/www/small.bin"
  cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
worker_rlimit_nofile $(ulimit -n);
events { worker_connections $(ulimit -n); use epoll; multi_accept on; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_requests 100000000; keepalive_timeout 600s;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$app_port; root $work/www; }
}
EOF
  nginx -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr.log" &
  pids+=($!)
  for i in $(seq 51); do
    curl -sf -o /dev/null "http://127.0.0.1:$app_port/small.bin" && return 0
    ((i < 51)) || { echo "$bench_name: nginx does not serve; see $work/nginx" >&2; keep=1; exit 1; }
    sleep 0.1
  done
}
