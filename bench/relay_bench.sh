#!/usr/bin/env bash
# Relay benchmarks: the relay (build/bench/quorvane-relay) with the tunnel
# client, side by side in one run with the C++ bench relay (bench-relay) with
# the same client, and with a direct loopback connection to the same local
# application:
#   - throughput of one large download (bench-fetch), and the CPU seconds per
#     GiB of the relay and of the client, each from /proc/<pid>/stat
#     (utime+stime) over the download;
#   - small GETs with a new public connection for every request (bench-newconn)
#     at concurrency 1 and 64: requests per second, p50/p99 latency, and the
#     relay's and the client's CPU microseconds per request;
#   - the relay's resident memory per idle tunnel: a fresh relay, VmRSS before
#     and after bench-many-tunnels holds N idle tunnel sessions;
#   - the relay's resident memory per idle public connection: a fresh relay and
#     client, N public connections (bench-hold-conns), each with a request that
#     the local application (bench-slow-server) never answers; bench-relay is
#     measured the same way for comparison.
# With --tls, a second quorvane-relay serves the same download and GETs over
# TLS: its client dials wss:// and the public side speaks https (a full TLS
# handshake for every new connection, certificates from a CA made for the run),
# and its figures are printed as rows of their own.
# Goals are printed next to the figures and not asserted. Before measuring, an
# 8 MiB random file is fetched through both relays and compared byte for byte.
# Everything listens on 127.0.0.1 only; every process this script starts is
# stopped by its id on exit.
#
# Usage: bench/relay_bench.sh [options]
#   --build DIR      build dir with the bench targets (default build/bench)
#   --runs N         repeats of each measurement (default 3)
#   --size BYTES     download size; suffixes K M G (x1000) Ki Mi Gi KiB MiB GiB
#                    (x1024) (default 1GiB)
#   --duration S     seconds per bench-newconn run (default 5)
#   --tunnels N      idle tunnels for the memory figure (default 10000)
#   --hold N         idle public connections for the memory figure (default 10000)
#   --only LIST      comma list of: throughput,newconn,tunnels,conns (default all)
#   --tls            also measure the download and GETs over TLS (see above)
#   --keep           keep the work dir (logs) and print its path
# Needs: bench/setup-bench (nginx-light, curl), and
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON
#   ninja -C build/bench -j2 quorvane quorvane-relay bench-relay bench-slow-server \
#         bench-hold-conns bench-fetch bench-newconn bench-many-tunnels
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
runs=3
size=1GiB
duration=5
tunnels=10000
hold=10000
only="throughput,newconn,tunnels,conns"
keep=0
tls=0

while (($#)); do
  case $1 in
    --build) build=$2; shift ;;
    --runs) runs=$2; shift ;;
    --size) size=$2; shift ;;
    --duration) duration=$2; shift ;;
    --tunnels) tunnels=$2; shift ;;
    --hold) hold=$2; shift ;;
    --only) only=$2; shift ;;
    --keep) keep=1 ;;
    --tls) tls=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "relay_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
size=$(numfmt --from=auto "${size%B}") || { echo "relay_bench: bad --size" >&2; exit 2; }
client_bin=$build/quorvane
qrelay_bin=$build/quorvane-relay
brelay_bin=$build/bench/relay/bench-relay
many_bin=$build/bench/relay/bench-many-tunnels
slow_bin=$build/bench/apps/bench-slow-server
hold_bin=$build/bench/apps/bench-hold-conns
fetch_bin=$build/bench/apps/bench-fetch
newconn_bin=$build/bench/apps/bench-newconn

bench_name=relay_bench
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
need nginx; need curl; need numfmt
for b in "$client_bin" "$qrelay_bin" "$brelay_bin" "$many_bin" "$slow_bin" "$hold_bin" "$fetch_bin" "$newconn_bin"; do
  [[ -x $b ]] || { echo "relay_bench: $b not built" >&2; exit 1; }
done
has() { [[ ,$only, == *,$1,* ]]; }

# 10,000 tunnels or held connections need 10,000+ sockets per process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
for var in hold tunnels; do
  if (( $(ulimit -n) < ${!var} + 100 )); then
    echo "relay_bench: open-file limit $(ulimit -n) is below --$var ${!var}; lowering it" >&2
    printf -v "$var" '%d' $(( $(ulimit -n) - 200 ))
  fi
done

bench_start_work
faults=()   # what went wrong, printed under the table
fault() { faults+=("$*"); log "FAULT: $*"; keep=1; }

# ---- local application: nginx ------------------------------------------------

big=0
! has throughput || big=$size   # the large file only when it is downloaded
start_nginx "$big"
head -c 8388608 /dev/urandom > "$work/www/check.bin"
chmod 644 "$work/www/check.bin"

# ---- relays and clients --------------------------------------------------------

# bench-relay: tunnel port and a separate public port.
start_bench_relay() {  # name -> sets brelay_pid brelay_port bpublic_port
  "$brelay_bin" >"$work/$1.json" 2>"$work/$1.log" &
  brelay_pid=$!
  pids+=("$brelay_pid")
  brelay_port=$(json_field "$work/$1.json" port)
  bpublic_port=$(json_field "$work/$1.json" publicPort)
}
# quorvane-relay: one port; public traffic by Host NAME.localhost.
start_qrelay() {  # name [extra relay options...] -> sets qrelay_pid qrelay_port (and qrelay_tls_port)
  local log=$1; shift
  # All load comes from one loopback address: per-address limits out of the way.
  "$qrelay_bin" -listen 127.0.0.1:0 -max-tunnels $((tunnels + 100)) -max-streams $((hold + 100)) \
    -conn-rate 1000000 -max-conns-per-ip 1000000 -max-tunnels-per-ip 1000000 "$@" \
    2>"$work/$log.log" &
  qrelay_pid=$!
  pids+=("$qrelay_pid")
  local i
  qrelay_port="" qrelay_tls_port=""
  for i in $(seq 50); do
    qrelay_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\), domain.*/\1/p' "$work/$log.log" | head -1)
    qrelay_tls_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) (TLS), domain.*/\1/p' "$work/$log.log" | head -1)
    [[ -n $qrelay_port ]] && { (($# == 0)) || [[ -n $qrelay_tls_port ]]; } && return 0
    sleep 0.1
  done
  echo "relay_bench: quorvane-relay did not start; see $work/$log.log" >&2
  keep=1
  exit 1
}
# The tunnel client, named "bench", against either relay.
start_client() {  # log-name relay-log done-pattern local-port server-url -> sets client_started (its pid)
  local before i pid
  before=$(grep -c -- "$3" "$work/$2" || true)
  # (SSL_CERT_FILE: the run's own CA for a wss:// server.)
  SSL_CERT_FILE=${client_ca:-${SSL_CERT_FILE:-}} \
    "$client_bin" -url "http://127.0.0.1:$4" -server "$5" -subdomain bench 2>>"$work/$1" &
  pid=$!
  pids+=("$pid")
  for i in $(seq 100); do
    if (( $(grep -c -- "$3" "$work/$2" || true) > before )); then
      sleep 0.2
      client_started=$pid
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "relay_bench: the client did not connect; see $work/$1 and $work/$2" >&2
  keep=1
  exit 1
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

host_q=bench.localhost   # the Host of public requests to quorvane-relay
start_bench_relay brelay
start_client bclient.log brelay.log "tunnel client connected" "$app_port" "http://127.0.0.1:$brelay_port"
bclient_pid=$client_started
start_qrelay qrelay
start_client qclient.log qrelay.log 'tunnel "bench" granted' "$app_port" "http://localhost:$qrelay_port"
qclient_pid=$client_started
kinds="b q"
if ((tls)); then
  # A CA and a certificate for localhost and bench.localhost (a wildcard
  # under a one-label domain does not verify).
  mkdir -p "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$work/tls/key.pem" -out "$work/tls/req.pem" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,DNS:%s\n' "$host_q" >"$work/tls/ext"
  openssl x509 -req -in "$work/tls/req.pem" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/tls/ext" -out "$work/tls/cert.pem" 2>/dev/null
  q_saved=("$qrelay_pid" "$qrelay_port")
  start_qrelay trelay -tls-listen 127.0.0.1:0 -tls-cert "$work/tls/cert.pem" -tls-key "$work/tls/key.pem"
  trelay_pid=$qrelay_pid; trelay_port=$qrelay_tls_port
  qrelay_pid=${q_saved[0]}; qrelay_port=${q_saved[1]}
  client_ca=$work/tls/ca.pem
  start_client tclient.log trelay.log 'tunnel "bench" granted' "$app_port" "https://localhost:$trelay_port"
  tclient_pid=$client_started
  client_ca=""
  kinds="b q t"
fi
# Which relay, client and public port a measurement of kind b, q or t uses.
set_kind() {
  tls_args=()
  case $1 in
    b) rp=$brelay_pid; cp=$bclient_pid; port=$bpublic_port; hh=""; name=bench-relay ;;
    q) rp=$qrelay_pid; cp=$qclient_pid; port=$qrelay_port; hh=$host_q; name=quorvane-relay ;;
    t) rp=$trelay_pid; cp=$tclient_pid; port=$trelay_port; hh=$host_q; name="quorvane-relay (TLS)"
       tls_args=(--tls "$work/tls/ca.pem") ;;
  esac
}

# Both paths deliver the right bytes before anything is measured.
check_path() {  # what curl-args...
  local what=$1; shift
  if ! curl -sf -m 20 "$@" -o "$work/check.out"; then
    fault "$what: GET /check.bin failed (curl $*)"
  elif ! cmp -s "$work/check.out" "$work/www/check.bin"; then
    fault "$what: /check.bin arrived with wrong bytes ($(stat -c %s "$work/check.out") bytes; curl $*)"
  fi
}
check_path bench-relay "http://127.0.0.1:$bpublic_port/check.bin"
check_path quorvane-relay -H "Host: $host_q" "http://127.0.0.1:$qrelay_port/check.bin"
if ((tls)); then
  check_path "quorvane-relay (TLS)" --cacert "$work/tls/ca.pem" --resolve "$host_q:$trelay_port:127.0.0.1" \
    "https://$host_q:$trelay_port/check.bin"
fi
((${#faults[@]} == 0)) || { echo "relay_bench: a path does not work; see $work" >&2; exit 1; }

rows=()   # "metric|direct|bench-relay|quorvane-relay|relay vs bench-relay|goal|met"
row() { rows+=("$1|$2|$3|$4|$5|$6|$7"); }
spread() { local m lo hi; read -r m lo hi < <(stats "$@"); printf '%s [%s-%s]' "$m" "$lo" "$hi"; }
median() { stats "$@" | cut -d' ' -f1; }
per_gib() { awk -v c="$1" -v t="$clk_tck" -v b="$2" 'BEGIN {printf "%.3f", c / t / (b / 1073741824)}'; }
per_req_us() { awk -v c="$1" -v t="$clk_tck" -v n="$2" 'BEGIN {printf "%.1f", (n > 0 ? c / t / n * 1e6 : 0)}'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN {print a <= b ? "yes" : "NO"}'; }

# ---- throughput and CPU per GiB -----------------------------------------------

fetch() {  # port [host-header [bench-fetch options...]] -> "bytes seconds"
  local args=(--port "$1" --path /big.bin)
  [[ -n ${2:-} ]] && args+=(--host-header "$2")
  "$fetch_bin" "${args[@]}" "${@:3}" || true
}
if has throughput; then
  d_mb=(); b_mb=(); q_mb=(); b_rcpu=(); q_rcpu=(); b_ccpu=(); q_ccpu=(); t_mb=(); t_rcpu=(); t_ccpu=()
  for r in $(seq "$runs"); do
    read -r bytes secs < <(fetch "$app_port") || true
    ((bytes == size)) || { echo "relay_bench: direct download got $bytes bytes" >&2; exit 1; }
    d_mb+=("$(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')")
    for kind in $kinds; do
      set_kind "$kind"
      r0=$(cpu_ticks "$rp"); c0=$(cpu_ticks "$cp")
      read -r bytes secs < <(fetch "$port" "$hh" "${tls_args[@]}") || true
      r1=$(cpu_ticks "$rp"); c1=$(cpu_ticks "$cp")
      if ((bytes != size)); then
        fault "$name: the download of $size bytes got ${bytes:-nothing} (bench-fetch --port $port --path /big.bin${hh:+ --host-header $hh}); a second try answers: $(curl -s -m 10 -D - -o /dev/null ${hh:+-H "Host: $hh"} "http://127.0.0.1:$port/big.bin" | head -1 | tr -d '\r')"
        exit 1
      fi
      mb=$(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')
      rc=$(per_gib $((r1 - r0)) "$bytes"); cc=$(per_gib $((c1 - c0)) "$bytes")
      declare -n mbs=${kind}_mb rcpus=${kind}_rcpu ccpus=${kind}_ccpu
      mbs+=("$mb"); rcpus+=("$rc"); ccpus+=("$cc")
      unset -n mbs rcpus ccpus
    done
    log "download $r: direct ${d_mb[-1]} MB/s; bench-relay ${b_mb[-1]} MB/s (relay ${b_rcpu[-1]}, client ${b_ccpu[-1]} CPU-s/GiB); quorvane-relay ${q_mb[-1]} MB/s (relay ${q_rcpu[-1]}, client ${q_ccpu[-1]} CPU-s/GiB)${t_mb:+; over TLS ${t_mb[-1]} MB/s (relay ${t_rcpu[-1]}, client ${t_ccpu[-1]} CPU-s/GiB)}"
  done
  bm=$(median "${b_mb[@]}"); qm=$(median "${q_mb[@]}")
  row "download MB/s (1 stream)" "$(spread "${d_mb[@]}")" "$(spread "${b_mb[@]}")" "$(spread "${q_mb[@]}")" \
      "x$(awk -v a="$qm" -v b="$bm" 'BEGIN {printf "%.2f", a / b}')" ">= bench-relay" "$(le "$bm" "$qm")"
  bm=$(median "${b_rcpu[@]}"); qm=$(median "${q_rcpu[@]}")
  row "relay CPU-s per GiB" "-" "$(spread "${b_rcpu[@]}")" "$(spread "${q_rcpu[@]}")" \
      "x$(awk -v a="$qm" -v b="$bm" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "<= bench-relay" "$(le "$qm" "$bm")"
  row "client CPU-s per GiB" "-" "$(spread "${b_ccpu[@]}")" "$(spread "${q_ccpu[@]}")" "" "(info)" ""
  if ((tls)); then
    qm=$(median "${q_mb[@]}"); tm=$(median "${t_mb[@]}")
    row "TLS: download MB/s (1 stream)" "-" "-" "$(spread "${t_mb[@]}")" \
        "x$(awk -v a="$tm" -v b="$qm" 'BEGIN {printf "%.2f", a / b}') of plain" "(info)" ""
    row "TLS: relay CPU-s per GiB" "-" "-" "$(spread "${t_rcpu[@]}")" "" "(info)" ""
    row "TLS: client CPU-s per GiB" "-" "-" "$(spread "${t_ccpu[@]}")" "" "(info)" ""
  fi
fi

# ---- small GETs, a new public connection per request ------------------------------

newconn() {  # port conns [host-header [bench-newconn options...]] -> "rps p50 p99 requests errors"
  local args=(--port "$1" --path /small.bin --conns "$2" --duration "$duration")
  [[ -n ${3:-} ]] && args+=(--host-header "$3")
  "$newconn_bin" "${args[@]}" "${@:4}" 2>>"$work/newconn.log" || true
}
if has newconn; then
  for conns in 1 64; do
    d_rps=(); d_p50=(); d_p99=(); b_rps=(); b_p50=(); b_p99=(); q_rps=(); q_p50=(); q_p99=()
    b_rus=(); b_cus=(); q_rus=(); q_cus=(); t_rps=(); t_p50=(); t_p99=(); t_rus=(); t_cus=()
    for r in $(seq "$runs"); do
      read -r a p50 p99 n e < <(newconn "$app_port" "$conns") || true
      ((e == 0)) || log "direct c=$conns: $e errors (see $work/newconn.log)"
      d_rps+=("$a"); d_p50+=("$p50"); d_p99+=("$p99")
      for kind in $kinds; do
        set_kind "$kind"
        r0=$(cpu_ticks "$rp"); c0=$(cpu_ticks "$cp")
        read -r a p50 p99 n e < <(newconn "$port" "$conns" "$hh" "${tls_args[@]}") || true
        r1=$(cpu_ticks "$rp"); c1=$(cpu_ticks "$cp")
        ((e == 0)) || fault "$name c=$conns: $e of $((n + e)) requests failed (bench-newconn --port $port --conns $conns${hh:+ --host-header $hh}; first errors in $work/newconn.log)"
        ((n > 0)) || { fault "$name c=$conns: no request completed"; exit 1; }
        ru=$(per_req_us $((r1 - r0)) "$n"); cu=$(per_req_us $((c1 - c0)) "$n")
        declare -n rpss=${kind}_rps p50s=${kind}_p50 p99s=${kind}_p99 russ=${kind}_rus cuss=${kind}_cus
        rpss+=("$a"); p50s+=("$p50"); p99s+=("$p99"); russ+=("$ru"); cuss+=("$cu")
        unset -n rpss p50s p99s russ cuss
      done
      log "new conn c=$conns run $r: direct ${d_rps[-1]} req/s p50 ${d_p50[-1]}us p99 ${d_p99[-1]}us;" \
          "bench-relay ${b_rps[-1]} req/s p50 ${b_p50[-1]}us p99 ${b_p99[-1]}us (relay ${b_rus[-1]}, client ${b_cus[-1]} CPU-us/req);" \
          "quorvane-relay ${q_rps[-1]} req/s p50 ${q_p50[-1]}us p99 ${q_p99[-1]}us (relay ${q_rus[-1]}, client ${q_cus[-1]} CPU-us/req)" \
          "${t_rps:+; over TLS ${t_rps[-1]} req/s p50 ${t_p50[-1]}us p99 ${t_p99[-1]}us (relay ${t_rus[-1]}, client ${t_cus[-1]} CPU-us/req)}"
    done
    bm=$(median "${b_rps[@]}"); qm=$(median "${q_rps[@]}")
    row "new-conn GET req/s, c=$conns" "$(spread "${d_rps[@]}")" "$(spread "${b_rps[@]}")" "$(spread "${q_rps[@]}")" \
        "x$(awk -v a="$qm" -v b="$bm" 'BEGIN {printf "%.2f", a / b}')" ">= bench-relay" "$(le "$bm" "$qm")"
    for p in p50 p99; do
      dn="d_${p}[@]"; bn="b_${p}[@]"; qn="q_${p}[@]"
      dm=$(median "${!dn}"); bm=$(median "${!bn}"); qm=$(median "${!qn}")
      goal=""; met=""
      if [[ $p == p50 ]]; then goal="added <= bench-relay's"; met=$(le "$qm" "$bm"); fi
      row "new-conn GET $p us, c=$conns" "$(spread "${!dn}")" "$(spread "${!bn}")" "$(spread "${!qn}")" \
          "$(awk -v q="$qm" -v b="$bm" -v d="$dm" 'BEGIN {printf "added %+.0f vs %+.0f us", q - d, b - d}')" "$goal" "$met"
    done
    bm=$(median "${b_rus[@]}"); qm=$(median "${q_rus[@]}")
    row "relay CPU-us per request, c=$conns" "-" "$(spread "${b_rus[@]}")" "$(spread "${q_rus[@]}")" \
        "x$(awk -v a="$qm" -v b="$bm" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "<= bench-relay" "$(le "$qm" "$bm")"
    row "client CPU-us per request, c=$conns" "-" "$(spread "${b_cus[@]}")" "$(spread "${q_cus[@]}")" "" "(info)" ""
    if ((tls)); then
      dm=$(median "${d_p50[@]}"); tm=$(median "${t_p50[@]}")
      row "TLS: new-conn GET req/s, c=$conns" "-" "-" "$(spread "${t_rps[@]}")" "" "(info)" ""
      row "TLS: new-conn GET p50 us, c=$conns" "-" "-" "$(spread "${t_p50[@]}")" \
          "$(awk -v t="$tm" -v d="$dm" 'BEGIN {printf "added %+.0f us", t - d}')" "(info)" ""
      row "TLS: relay CPU-us per request, c=$conns" "-" "-" "$(spread "${t_rus[@]}")" "" "(info)" ""
      row "TLS: client CPU-us per request, c=$conns" "-" "-" "$(spread "${t_cus[@]}")" "" "(info)" ""
    fi
  done
fi

# The download and GET measurements are done: their relays and clients go, so
# that the memory figures start from fresh processes.
stop_pid "$qclient_pid"; stop_pid "$bclient_pid"; stop_pid "$qrelay_pid"; stop_pid "$brelay_pid"
if ((tls)); then stop_pid "$tclient_pid"; stop_pid "$trelay_pid"; fi

# ---- memory per idle tunnel ------------------------------------------------------

if has tunnels; then
  per=(); idle=(); full=(); after=(); got=()
  for r in $(seq "$runs"); do
    start_qrelay "qrelay-tunnels-$r"
    sleep 0.5
    rss0=$(rss_kib "$qrelay_pid"); fd0=$(fd_count "$qrelay_pid")
    "$many_bin" --port "$qrelay_port" --count "$tunnels" >"$work/many-$r.out" 2>"$work/many-$r.log" &
    many_pid=$!
    pids+=("$many_pid")
    for i in $(seq 1200); do   # up to 120 s for every tunnel to be granted
      [[ -s $work/many-$r.out ]] && break
      kill -0 "$many_pid" 2>/dev/null || break
      sleep 0.1
    done
    connected=$(json_field "$work/many-$r.log" connected || echo 0)
    sleep 1
    rss1=$(rss_kib "$qrelay_pid"); fd1=$(fd_count "$qrelay_pid")
    granted=$(grep -c 'granted to' "$work/qrelay-tunnels-$r.log" || true)
    ((connected == tunnels)) || fault "$tunnels idle tunnels: only $connected connected ($(tail -1 "$work/many-$r.log"); relay log $work/qrelay-tunnels-$r.log)"
    idle+=("$rss0"); full+=("$rss1"); got+=("$connected")
    per+=("$(awk -v a="$rss1" -v b="$rss0" -v n="$connected" 'BEGIN {printf "%.2f", (n > 0 ? (a - b) / n : 0)}')")
    stop_pid "$many_pid"
    for i in $(seq 100); do   # up to 10 s for the relay to see every session end
      (( $(grep -c '^.* tunnel ".*" ended' "$work/qrelay-tunnels-$r.log" || true) >= granted )) && break
      sleep 0.1
    done
    sleep 1
    ended=$(grep -c '^.* tunnel ".*" ended' "$work/qrelay-tunnels-$r.log" || true)
    after+=("$(rss_kib "$qrelay_pid")"); fd2=$(fd_count "$qrelay_pid")
    log "tunnels run $r: $connected of $tunnels connected, relay RSS $rss0 -> $rss1 KiB (${per[-1]} KiB per tunnel), descriptors $fd0 -> $fd1; after the client left: $ended of $granted ended, RSS ${after[-1]} KiB, $fd2 descriptors"
    ((fd2 <= fd0 + 2)) || fault "idle tunnels: the relay still holds $fd2 descriptors (from $fd0) 2 s after all $connected sessions closed"
    ((ended >= granted)) || fault "idle tunnels: only $ended of $granted tunnels logged their end after the client closed them all"
    stop_pid "$qrelay_pid"
  done
  row "relay RSS KiB idle / $tunnels tunnels / after" "-" "-" \
      "$(median "${idle[@]}") / $(median "${full[@]}") / $(median "${after[@]}")" "" "" ""
  qm=$(median "${per[@]}")
  row "relay KiB per idle tunnel" "-" "-" "$(spread "${per[@]}")" "" "<= 16" "$(le "$qm" 16)"
fi

# ---- memory per idle public connection --------------------------------------------

if has conns; then
  b_per=(); q_per=(); b_full=(); q_full=(); b_after=(); q_after=()
  for r in $(seq "$runs"); do
    for kind in b q; do
      : >"$work/slow.log"
      "$slow_bin" >"$work/slow.json" 2>"$work/slow.log" &
      slow_pid=$!
      pids+=("$slow_pid")
      slow_port=$(json_field "$work/slow.json" port)
      if [[ $kind == b ]]; then
        start_bench_relay "brelay-conns-$r"
        rp=$brelay_pid; port=$bpublic_port; hh=bench; name=bench-relay
        start_client "bclient-conns-$r.log" "brelay-conns-$r.log" "tunnel client connected" "$slow_port" \
          "http://127.0.0.1:$brelay_port"
      else
        start_qrelay "qrelay-conns-$r"
        rp=$qrelay_pid; port=$qrelay_port; hh=$host_q; name=quorvane-relay
        start_client "qclient-conns-$r.log" "qrelay-conns-$r.log" 'tunnel "bench" granted' "$slow_port" \
          "http://localhost:$qrelay_port"
      fi
      cp=$client_started
      sleep 0.5
      rss0=$(rss_kib "$rp"); fd0=$(fd_count "$rp")
      "$hold_bin" --port "$port" --count "$hold" --host-header "$hh" >"$work/hold.out" 2>"$work/hold.json" &
      hold_pid=$!
      pids+=("$hold_pid")
      open=$(wait_slow_open "$hold")  # every request has reached the local application
      sleep 1
      rss1=$(rss_kib "$rp"); fd1=$(fd_count "$rp")
      n=${open:-0}
      ((n >= hold)) || fault "$name: only $n of $hold held requests reached the local application (holder: $(tail -1 "$work/hold.json"))"
      p=$(awk -v a="$rss1" -v b="$rss0" -v n="$n" 'BEGIN {printf "%.2f", (n > 0 ? (a - b) / n : 0)}')
      kill -USR1 "$hold_pid"; sleep 0.2
      holder=$(tail -1 "$work/hold.json")
      # Release: the public side goes first (its end only half-closes each
      # stream), then the local application closes every connection.
      stop_pid "$hold_pid"
      kill -USR2 "$slow_pid"
      sleep 3
      a=$(rss_kib "$rp"); fd2=$(fd_count "$rp")
      log "held conns $name run $r: local app sees $n open, holder $holder, relay RSS $rss0 -> $rss1 KiB ($p KiB per connection), descriptors $fd0 -> $fd1; after release RSS $a KiB, $fd2 descriptors"
      ((fd2 <= fd0 + 2)) || fault "$name: still $fd2 descriptors (from $fd0) 3 s after $n held public connections and their local connections were all closed"
      if [[ $kind == b ]]; then b_per+=("$p"); b_full+=("$rss0 / $rss1"); b_after+=("$a")
      else q_per+=("$p"); q_full+=("$rss0 / $rss1"); q_after+=("$a"); fi
      stop_pid "$cp"; stop_pid "$rp"; stop_pid "$slow_pid"
    done
  done
  row "relay RSS KiB idle / $hold held / after (last run)" "-" "${b_full[-1]} / ${b_after[-1]}" \
      "${q_full[-1]} / ${q_after[-1]}" "" "" ""
  bm=$(median "${b_per[@]}"); qm=$(median "${q_per[@]}")
  row "relay KiB per idle public connection" "-" "$(spread "${b_per[@]}")" "$(spread "${q_per[@]}")" \
      "x$(awk -v a="$qm" -v b="$bm" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" "<= 8" "$(le "$qm" 8)"
fi

# ---- table ---------------------------------------------------------------------

echo
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
[[ -z $(git -C "$root" status --porcelain -- src 2>/dev/null) ]] || rev="$rev with local changes in src/"
echo "Relay benchmarks: quorvane-relay vs bench-relay vs direct (client: quorvane), $runs run(s) each, median [min-max];" \
     "download $size bytes, new-conn runs ${duration}s; tree $rev; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "metric|direct|bench-relay|quorvane-relay|quorvane-relay vs bench-relay|goal (not asserted)|met"
  printf '%s\n' "${rows[@]}"
} | column -t -s'|'
if ((${#faults[@]})); then
  echo
  echo "Faults seen (logs in $work):"
  printf '  - %s\n' "${faults[@]}"
fi
