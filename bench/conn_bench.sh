#!/usr/bin/env bash
# The cost of a connection, side by side in one run: quorvane-relay and its
# clients from this tree ("new"), the same from a second build folder
# ("base", e.g. the current main built elsewhere), and nginx doing the same
# job on the same cores with the same certificate ("nginx"). Pinned CPUs,
# alternating rounds, CPU time from /proc/PID/task/*/schedstat.
#
# Set-ups (each relay has N plain tunnels pI over ws and N tunnels sI over
# wss; the local application is nginx serving a 100-byte file and a large
# one):
#   ws     public http -> relay -> tunnel ws  -> client -> application
#   wss    public http -> relay -> tunnel wss -> client -> application
#   https  public https (a full handshake per connection) -> relay -> tunnel
#          wss -> client -> application
#   nginx for ws/wss: public http -> nginx (1 worker, the relay's core) ->
#          the application (keep-alive upstream connections)
#   nginx for https: public https -> nginx (1 worker, the relay's core) ->
#          https to a second nginx (1 worker, the client's core; keep-alive
#          upstream connections) -> the application
# Measurements:
#   newconn   bench-newconn, a new public connection per request, --conns in
#             flight spread over the N tunnels (one bench-newconn per tunnel),
#             --duration s per round: req/s, p50, relay and client CPU-us per
#             request (nginx: the front worker, and the back worker for https)
#   download  one GET of --size bytes through tunnel 0 (bench-fetch): MB/s,
#             relay and client CPU-s per GiB
#   syscalls  one more newconn run per set-up under perf's syscall
#             tracepoints: system calls per request of the relay (nginx: its
#             front worker) and of the clients, by name
# Goals are not asserted; the table says what each figure is.
#
# Usage: bench/conn_bench.sh [options]
#   --build DIR     this tree's bench build (default build/bench)
#   --base DIR      a second build folder with quorvane and quorvane-relay
#                   (default: none, no "base" column)
#   --kinds LIST    comma list of new,base,nginx (default: all that exist)
#   --modes LIST    comma list of ws,wss,https (default ws,wss,https)
#   --only LIST     comma list of newconn,download,syscalls (default all)
#   --rounds N      alternating rounds (default 3)
#   --duration S    seconds per newconn round (default 5)
#   --size BYTES    download size, with suffixes as numfmt reads them (default 1GiB)
#   --tunnels N     tunnels per relay and kind of tunnel (default 8)
#   --conns N       public connections in flight (default 64)
#   --cpu-relay L   cores of the relay and nginx's front (default 2)
#   --cpu-client L  cores of the clients and nginx's back (default 3)
#   --cpu-app L     cores of the application (default 4)
#   --cpu-load L    cores of the load generators (default 5-8)
#   --system-openssl  keep the system's OpenSSL configuration (default: every
#                   process of the run gets an empty one, so that OpenSSL's own
#                   defaults apply: a system file may put slow groups such as
#                   P-384 first, which then decide the cost of a handshake)
#   --keep          keep the work dir
# Needs bench/setup-bench (nginx-light, linux-perf, curl) and the bench targets
# (quorvane quorvane-relay bench-newconn bench-fetch) in --build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
base=""
kinds_opt=""
modes="ws,wss,https"
only="newconn,download,syscalls"
rounds=3
duration=5
size=1GiB
tunnels=8
conns=64
cpu_relay=2
cpu_client=3
cpu_app=4
cpu_load=5-8
keep=0
system_openssl=0
while (($#)); do
  case $1 in
    --build) build=$2; shift ;;
    --base) base=$2; shift ;;
    --kinds) kinds_opt=$2; shift ;;
    --modes) modes=$2; shift ;;
    --only) only=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --duration) duration=$2; shift ;;
    --size) size=$2; shift ;;
    --tunnels) tunnels=$2; shift ;;
    --conns) conns=$2; shift ;;
    --cpu-relay) cpu_relay=$2; shift ;;
    --cpu-client) cpu_client=$2; shift ;;
    --cpu-app) cpu_app=$2; shift ;;
    --cpu-load) cpu_load=$2; shift ;;
    --keep) keep=1 ;;
    --system-openssl) system_openssl=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "conn_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
size=$(numfmt --from=auto "${size%B}") || { echo "conn_bench: bad --size" >&2; exit 2; }
bench_name=conn_bench
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
need nginx; need curl; need taskset; need openssl
has() { [[ ,$2, == *,$1,* ]]; }
newconn_bin=$build/bench/apps/bench-newconn
fetch_bin=$build/bench/apps/bench-fetch
for b in "$newconn_bin" "$fetch_bin" "$build/quorvane" "$build/quorvane-relay"; do
  [[ -x $b ]] || { echo "conn_bench: $b not built" >&2; exit 1; }
done
kinds=()
for k in new base nginx; do
  [[ -z $kinds_opt ]] || has "$k" "$kinds_opt" || continue
  [[ $k == base && -z $base ]] && continue
  kinds+=("$k")
done
[[ -z $base ]] || [[ -x $base/quorvane-relay && -x $base/quorvane ]] ||
  { echo "conn_bench: no quorvane-relay and quorvane in $base" >&2; exit 1; }
if has syscalls "$only"; then need perf; fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Cores of a list ("3-6,9"), one a line; the i-th (modulo) of them.
cores() { local IFS=, p; for p in $1; do if [[ $p == *-* ]]; then seq "${p%-*}" "${p#*-}"; else echo "$p"; fi; done; }
core_of() { local c; mapfile -t c < <(cores "$1"); echo "${c[$(($2 % ${#c[@]}))]}"; }

bench_start_work
log "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((system_openssl == 0)); then
  : >"$work/openssl.cnf"
  export OPENSSL_CONF=$work/openssl.cnf
fi

# ---- certificates: one CA, one certificate for every name ---------------------
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$tls/key.pem" -out "$tls/req.pem" 2>/dev/null
{
  printf 'subjectAltName=DNS:localhost'
  for i in $(seq 0 $((tunnels - 1))); do printf ',DNS:p%d.localhost,DNS:s%d.localhost' "$i" "$i"; done
  echo
} >"$tls/ext"
openssl x509 -req -in "$tls/req.pem" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/ext" -out "$tls/cert.pem" 2>/dev/null
# The chain as served: the leaf, then the CA (the same for the relay and nginx).
cat "$tls/cert.pem" "$tls/ca.pem" >"$tls/chain.pem"

# ---- the application -------------------------------------------------------------
start_nginx "$size"
app_pid=${pids[-1]}
sleep 0.3
taskset -a -p -c "$cpu_app" "$app_pid" >/dev/null
for w in $(pgrep -P "$app_pid"); do taskset -p -c "$cpu_app" "$w" >/dev/null; done

# ---- nginx as the relay ------------------------------------------------------------
ng_front_port=$(free_port); ng_front_tls=$(free_port); ng_back_tls=$(free_port)
ng_conf() {  # name body
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log warn;
worker_rlimit_nofile $(ulimit -n);
events { worker_connections $(ulimit -n); use epoll; multi_accept on; }
http {
  access_log off;
  client_body_temp_path $work/$1/body; proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fcgi; uwsgi_temp_path $work/$1/uwsgi; scgi_temp_path $work/$1/scgi;
  proxy_http_version 1.1; proxy_set_header Connection "";
  # Large reads and writes for a download, and nothing to disk.
  proxy_buffer_size 16k; proxy_buffers 8 64k; proxy_busy_buffers_size 128k; proxy_max_temp_file_size 0;
  ssl_certificate $tls/chain.pem; ssl_certificate_key $tls/key.pem;
  $2
}
EOF
}
ng_conf ngback "
  upstream app { server 127.0.0.1:$app_port; }
  server { listen 127.0.0.1:$ng_back_tls ssl; location / { proxy_pass http://app; } }"
ng_conf ngfront "
  upstream app { server 127.0.0.1:$app_port; keepalive 256; }
  upstream back { server 127.0.0.1:$ng_back_tls; keepalive 256; }
  server { listen 127.0.0.1:$ng_front_port; location / { proxy_pass http://app; } }
  server { listen 127.0.0.1:$ng_front_tls ssl;
           location / { proxy_pass https://back; proxy_ssl_verify on; proxy_ssl_name localhost;
                        proxy_ssl_trusted_certificate $tls/ca.pem; } }"
ng_pid() { pgrep -P "$1" | head -1; }  # the worker of a master
if has nginx "$(IFS=,; echo "${kinds[*]}")"; then
  taskset -c "$(core_of "$cpu_client" 0)" nginx -c "$work/ngback/nginx.conf" 2>"$work/ngback/stderr" &
  ngback_master=$!; pids+=("$ngback_master")
  taskset -c "$(core_of "$cpu_relay" 0)" nginx -c "$work/ngfront/nginx.conf" 2>"$work/ngfront/stderr" &
  ngfront_master=$!; pids+=("$ngfront_master")
  sleep 0.5
  ngfront_worker=$(ng_pid "$ngfront_master"); ngback_worker=$(ng_pid "$ngback_master")
  [[ -n $ngfront_worker && -n $ngback_worker ]] || { echo "conn_bench: nginx did not start; see $work/ng*" >&2; keep=1; exit 1; }
fi

# ---- relays and clients -----------------------------------------------------------------
declare -A relay_pid relay_port relay_tls clients
start_relay() {  # kind dir
  local k=$1 dir=$2 log=$work/relay-$1.log i
  taskset -c "$cpu_relay" "$dir/quorvane-relay" -listen 127.0.0.1:0 -tls-listen 127.0.0.1:0 \
    -tls-cert "$tls/chain.pem" -tls-key "$tls/key.pem" -max-tunnels 1000 -max-streams 100000 \
    -conn-rate 1000000 -max-conns-per-ip 1000000 -max-tunnels-per-ip 1000000 2>"$log" &
  relay_pid[$k]=$!; pids+=("$!")
  for i in $(seq 50); do
    relay_port[$k]=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\), domain.*/\1/p' "$log" | head -1)
    relay_tls[$k]=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) (TLS), domain.*/\1/p' "$log" | head -1)
    [[ -n ${relay_port[$k]} && -n ${relay_tls[$k]} ]] && break
    sleep 0.1
  done
  [[ -n ${relay_tls[$k]} ]] || { echo "conn_bench: relay $k did not start; see $log" >&2; keep=1; exit 1; }
  local list=""
  for i in $(seq 0 $((tunnels - 1))); do
    SSL_CERT_FILE=$tls/ca.pem taskset -c "$(core_of "$cpu_client" "$i")" "$dir/quorvane" -url "http://127.0.0.1:$app_port" \
      -server "http://localhost:${relay_port[$k]}" -subdomain "p$i" 2>>"$work/client-$k.log" &
    pids+=("$!"); list+=" p$i:$!"
    SSL_CERT_FILE=$tls/ca.pem taskset -c "$(core_of "$cpu_client" "$i")" "$dir/quorvane" -url "http://127.0.0.1:$app_port" \
      -server "https://localhost:${relay_tls[$k]}" -subdomain "s$i" 2>>"$work/client-$k.log" &
    pids+=("$!"); list+=" s$i:$!"
  done
  clients[$k]=$list
  for i in $(seq 150); do
    (($(grep -c 'granted' "$log" || true) >= 2 * tunnels)) && return 0
    sleep 0.1
  done
  echo "conn_bench: the clients of relay $k did not all connect; see $log" >&2; keep=1; exit 1
}
for k in "${kinds[@]}"; do
  case $k in
    new) start_relay new "$build" ;;
    base) start_relay base "$base" ;;
  esac
done
sleep 0.5

# The processes of a set-up: the relay side and the client side.
clients_of() {  # kind prefix (p or s)
  local e; for e in ${clients[$1]}; do [[ $e == "$2"* ]] && echo "${e#*:}"; done
}
side_pids() {  # kind mode side(relay|client)
  if [[ $1 == nginx ]]; then
    if [[ $3 == relay ]]; then echo "$ngfront_worker"; elif [[ $2 == https ]]; then echo "$ngback_worker"; fi
    return
  fi
  if [[ $3 == relay ]]; then echo "${relay_pid[$1]}"; else clients_of "$1" "$([[ $2 == ws ]] && echo p || echo s)"; fi
}
# Nanoseconds of CPU of the given processes, all their threads.
cpu_ns() { local p t s=0; for p in "$@"; do for t in /proc/"$p"/task/*/schedstat; do read -r v _ <"$t"; s=$((s + v)); done; done; echo "$s"; }
# Where a public request of a set-up goes: "port host-prefix tls".
target() {  # kind mode
  case $1:$2 in
    nginx:https) echo "$ng_front_tls p 1" ;;
    nginx:*) echo "$ng_front_port p 0" ;;
    *:ws) echo "${relay_port[$1]} p 0" ;;
    *:wss) echo "${relay_port[$1]} s 0" ;;
    *:https) echo "${relay_tls[$1]} s 1" ;;
  esac
}

# One newconn run of a set-up: "requests rps p50".
run_newconn() {  # kind mode seconds
  local port pre t per i out=() np=()
  read -r port pre t < <(target "$1" "$2")
  per=$((conns / tunnels)); ((per > 0)) || per=1
  for i in $(seq 0 $((tunnels - 1))); do
    local args=(--port "$port" --path /small.bin --conns "$per" --duration "$3" --host-header "$pre$i.localhost")
    ((t)) && args+=(--tls "$tls/ca.pem")
    taskset -c "$(core_of "$cpu_load" "$i")" "$newconn_bin" "${args[@]}" >"$work/nc-$i.out" 2>>"$work/newconn.log" &
    np+=("$!")
  done
  wait "${np[@]}" || true
  # requests, the summed rate, the median of the p50s, errors
  local p50
  p50=$(cut -d' ' -f2 "$work"/nc-*.out | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  awk -v p="$p50" '{r += $4; e += $5; q += $1} END {printf "%d %.0f %s %d\n", r, q, p, e}' "$work"/nc-*.out
}

row() { printf '%s\n' "$*" >>"$work/table"; }
: >"$work/table"
mean() { awk '{s += $1; n++} END {printf "%.1f", n ? s / n : 0}'; }
fmt_cell() {  # values... -> "mean [min-max]" (FMT_DIGITS decimals, default 1)
  printf '%s\n' "$@" | sort -g | awk -v d="${FMT_DIGITS:-1}" '{v[NR] = $1; s += $1}
    END {f = "%." d "f"; printf f " [" f "-" f "]", s / NR, v[1], v[NR]}'
}

# ---- newconn: alternating rounds -------------------------------------------------------------
if has newconn "$only"; then
  for mode in ${modes//,/ }; do
    declare -A r_rps=() r_p50=() r_rus=() r_cus=()
    for r in $(seq "$rounds"); do
      log "newconn $mode round $r: load $(cut -d' ' -f1 /proc/loadavg)"
      # Rotating order, so that no set-up always comes first or last.
      order=("${kinds[@]:r % ${#kinds[@]}}" "${kinds[@]:0:r % ${#kinds[@]}}")
      for k in "${order[@]}"; do
        mapfile -t rp < <(side_pids "$k" "$mode" relay); mapfile -t cp < <(side_pids "$k" "$mode" client)
        r0=$(cpu_ns "${rp[@]}"); c0=$(cpu_ns "${cp[@]}")
        read -r n rps p50 errs < <(run_newconn "$k" "$mode" "$duration")
        r1=$(cpu_ns "${rp[@]}"); c1=$(cpu_ns "${cp[@]}")
        ((errs == 0)) || log "  $k $mode: $errs errors (see $work/newconn.log)"
        ((n > 0)) || { log "  $k $mode: no request completed"; continue; }
        r_rps[$k]+=" $rps"; r_p50[$k]+=" $p50"
        r_rus[$k]+=" $(awk -v d=$((r1 - r0)) -v n="$n" 'BEGIN {printf "%.1f", d / n / 1000}')"
        r_cus[$k]+=" $(awk -v d=$((c1 - c0)) -v n="$n" 'BEGIN {printf "%.1f", (d > 0 ? d / n / 1000 : 0)}')"
        log "  $k: $rps req/s, p50 ${p50} us, relay ${r_rus[$k]##* } client ${r_cus[$k]##* } CPU-us per request"
      done
    done
    for k in "${kinds[@]}"; do
      [[ -n ${r_rps[$k]:-} ]] || continue
      # shellcheck disable=SC2086
      row "newconn $mode|$k|req/s $(fmt_cell ${r_rps[$k]})|p50 us $(fmt_cell ${r_p50[$k]})|relay CPU-us/req $(fmt_cell ${r_rus[$k]})|client CPU-us/req $(fmt_cell ${r_cus[$k]})"
    done
    unset r_rps r_p50 r_rus r_cus
  done
fi

# ---- download ----------------------------------------------------------------------------------
if has download "$only"; then
  for mode in ${modes//,/ }; do
    declare -A d_mb=() d_r=() d_c=()
    for r in $(seq "$rounds"); do
      order=("${kinds[@]:r % ${#kinds[@]}}" "${kinds[@]:0:r % ${#kinds[@]}}")
      for k in "${order[@]}"; do
        read -r port pre t < <(target "$k" "$mode")
        mapfile -t rp < <(side_pids "$k" "$mode" relay); mapfile -t cp < <(side_pids "$k" "$mode" client)
        # tunnel 0 alone: its client only
        [[ $k == nginx ]] || cp=("${cp[0]}")
        args=(--port "$port" --path /big.bin --host-header "${pre}0.localhost")
        ((t)) && args+=(--tls "$tls/ca.pem")
        r0=$(cpu_ns "${rp[@]}"); c0=$(cpu_ns "${cp[@]}")
        read -r bytes secs < <(taskset -c "$(core_of "$cpu_load" 0)" "$fetch_bin" "${args[@]}") || true
        r1=$(cpu_ns "${rp[@]}"); c1=$(cpu_ns "${cp[@]}")
        ((bytes == size)) || { log "  download $k $mode: got ${bytes:-nothing} of $size bytes"; continue; }
        d_mb[$k]+=" $(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')"
        d_r[$k]+=" $(awk -v d=$((r1 - r0)) -v b="$bytes" 'BEGIN {printf "%.3f", d / 1e9 / (b / 1073741824)}')"
        d_c[$k]+=" $(awk -v d=$((c1 - c0)) -v b="$bytes" 'BEGIN {printf "%.3f", d / 1e9 / (b / 1073741824)}')"
        log "download $mode round $r, $k: ${d_mb[$k]##* } MB/s, relay ${d_r[$k]##* } client ${d_c[$k]##* } CPU-s/GiB (load $(cut -d' ' -f1 /proc/loadavg))"
      done
    done
    for k in "${kinds[@]}"; do
      [[ -n ${d_mb[$k]:-} ]] || continue
      # shellcheck disable=SC2086
      row "download $mode|$k|MB/s $(fmt_cell ${d_mb[$k]})|relay CPU-s/GiB $(FMT_DIGITS=3 fmt_cell ${d_r[$k]})|client CPU-s/GiB $(FMT_DIGITS=3 fmt_cell ${d_c[$k]})|"
    done
    unset d_mb d_r d_c
  done
fi

# ---- system calls per request ----------------------------------------------------------------
if has syscalls "$only"; then
  for mode in ${modes//,/ }; do
    for k in "${kinds[@]}"; do
      for side in relay client; do
        mapfile -t sp < <(side_pids "$k" "$mode" "$side")
        ((${#sp[@]})) || continue
        perf stat -e 'syscalls:sys_enter_*' -p "$(IFS=,; echo "${sp[*]}")" -o "$work/perf-$k-$mode-$side.txt" \
          -- sleep $((duration + 1)) 2>/dev/null &
        perf_pid=$!
        sleep 0.5
        read -r n _ < <(run_newconn "$k" "$mode" "$duration")
        wait "$perf_pid" || true
        table=$(awk -v n="$n" '/syscalls:sys_enter_/ {gsub(",", "", $1); if ($1 > 0 && n > 0) {name = $2; sub("syscalls:sys_enter_", "", name); printf "%.2f %s\n", $1 / n, name}}' \
          "$work/perf-$k-$mode-$side.txt" | sort -gr | awk '{s += $1; if ($1 >= 0.01) l = l " " $2 " " $1} END {printf "total %.2f:%s", s, l}')
        row "syscalls/request $mode|$k|$side|$table||"
        log "syscalls $mode $k $side: $table"
      done
    done
  done
fi

# ---- table ------------------------------------------------------------------------------------------
echo
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
echo "Connection benchmarks: tree $rev${base:+, base $base}; OpenSSL configuration ${OPENSSL_CONF:-of the system}; $tunnels tunnels per kind, $conns in flight, $rounds round(s) of ${duration}s," \
     "download $size; cores relay $cpu_relay, client $cpu_client, app $cpu_app, load $cpu_load; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(mean [min-max] over the rounds)"
column -t -s'|' "$work/table"
