#!/usr/bin/env bash
# Tunnel benchmarks: the tunnel client (build/bench/quorvane) against the C++
# bench relay, side by side with a direct loopback connection to the same local
# application, in one run:
#   - throughput of one large download (bench-fetch, or curl), and the client's
#     CPU seconds per GiB moved (utime+stime from /proc/<pid>/stat);
#   - requests per second and p50/p99 latency of small GETs with wrk at
#     concurrency 1 and 64, keep-alive (one tunnel stream per wrk connection)
#     and with a new connection per request (one stream per request);
#   - the client's resident memory (VmRSS) while N requests are held open by a
#     local application that never answers.
# Local applications: nginx (from Debian) serving generated files, and
# bench-slow-server. Everything listens on 127.0.0.1 only; every process that
# this script starts is stopped by its id on exit.
#
# Usage: bench/tunnel_bench.sh [options]
#   --build DIR      build dir with the bench targets (default build/bench)
#   --client PATH    tunnel client binary (default DIR/quorvane)
#   --stub           measure bench-stub-client instead (checks the bench itself)
#   --runs N         repeats of each measurement (default 3)
#   --size BYTES     download size (default 1073741824)
#   --duration S     seconds per wrk run (default 5)
#   --hold N         open requests for the memory figure (default 10000)
#   --only LIST      comma list of: throughput,latency,rss (default all)
#   --credit BYTES   relay: credit returned per stream after this many bytes (default 131072)
#   --perf           also profile the client with perf during one download and
#                    one wrk -c64 run; reports go to the work dir
#   --keep           keep the work dir (logs, profiles) and print its path
#   --curl           download with curl instead of bench-fetch (1 MiB reads)
# Needs: bench/setup-bench (wrk, nginx-light, linux-perf), and
#   cmake -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON
#   cmake --build build/bench --target quorvane bench-relay bench-stub-client \
#         bench-slow-server bench-hold-conns bench-fetch
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
client=""
stub=0
runs=3
size=1073741824
duration=5
hold=10000
only="throughput,latency,rss"
credit=131072
perf=0
keep=0
use_curl=0

while (($#)); do
  case $1 in
    --build) build=$2; shift ;;
    --client) client=$2; shift ;;
    --stub) stub=1 ;;
    --runs) runs=$2; shift ;;
    --size) size=$2; shift ;;
    --duration) duration=$2; shift ;;
    --hold) hold=$2; shift ;;
    --only) only=$2; shift ;;
    --credit) credit=$2; shift ;;
    --perf) perf=1 ;;
    --keep) keep=1 ;;
    --curl) use_curl=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "tunnel_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -n $client ]] || client=$build/quorvane
relay_bin=$build/bench/relay/bench-relay
stub_bin=$build/bench/relay/bench-stub-client
slow_bin=$build/bench/apps/bench-slow-server
hold_bin=$build/bench/apps/bench-hold-conns
fetch_bin=$build/bench/apps/bench-fetch

bench_name=tunnel_bench
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
need nginx; need wrk; need curl
((perf == 0)) || need perf
for b in "$relay_bin" "$slow_bin" "$hold_bin" "$fetch_bin"; do
  [[ -x $b ]] || { echo "tunnel_bench: $b not built" >&2; exit 1; }
done
if ((stub)); then client=$stub_bin; fi
[[ -x $client ]] || { echo "tunnel_bench: client $client not built" >&2; exit 1; }
has() { [[ ,$only, == *,$1,* ]]; }

# Every descriptor counts: 10,000 held requests need 10,000+ sockets per process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < hold + 100 )); then
  echo "tunnel_bench: open-file limit $(ulimit -n) is below --hold $hold; lowering --hold" >&2
  hold=$(( $(ulimit -n) - 200 ))
fi

bench_start_work

# ---- local application: nginx ------------------------------------------------

start_nginx "$size"

# ---- relay and client ----------------------------------------------------------

"$relay_bin" --credit "$credit" >"$work/relay.json" 2>"$work/relay.log" &
relay_pid=$!
pids+=($relay_pid)
relay_port=$(json_field "$work/relay.json" port)
public_port=$(json_field "$work/relay.json" publicPort)
client_pid=""

start_client() {  # local-port
  local before
  before=$(grep -c "tunnel client connected" "$work/relay.log" || true)
  if ((stub)); then
    "$client" --port "$relay_port" --local-port "$1" 2>>"$work/client.log" &
  else
    "$client" -url "http://127.0.0.1:$1" -server "http://127.0.0.1:$relay_port" -subdomain bench \
      2>>"$work/client.log" &
  fi
  client_pid=$!
  pids+=($client_pid)
  local i
  for i in $(seq 100); do
    (( $(grep -c "tunnel client connected" "$work/relay.log" || true) > before )) && { sleep 0.2; return 0; }
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "tunnel_bench: the client did not connect to the relay; see $work/client.log" >&2
  keep=1
  exit 1
}
stop_client() {
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
}

start_client "$app_port"
direct=http://127.0.0.1:$app_port
tunnel=http://127.0.0.1:$public_port
if ! curl -sf -m 10 -o /dev/null "$tunnel/small.bin"; then
  echo "tunnel_bench: a GET through the tunnel failed; see $work/client.log" >&2
  keep=1
  exit 1
fi

rows=()   # "metric|direct|tunnel|comparison|goal|met"
row() { rows+=("$1|$2|$3|$4|$5|$6"); }
fmt_spread() { printf '%s [%s-%s]' "$1" "$2" "$3"; }

# ---- throughput and CPU per GiB -----------------------------------------------

download() {  # port -> "bytes seconds"
  if ((use_curl)); then
    curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "http://127.0.0.1:$1/big.bin"
  else
    "$fetch_bin" --port "$1" --path /big.bin || true
  fi
}
if has throughput; then
  d_rates=(); t_rates=(); cpu=(); relay_cpu=()
  for r in $(seq "$runs"); do
    read -r bytes secs < <(download "$app_port") || true
    ((bytes == size)) || { echo "tunnel_bench: direct download got $bytes bytes" >&2; exit 1; }
    d_rates+=("$(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')")
    c0=$(cpu_ticks "$client_pid"); r0=$(cpu_ticks "$relay_pid"); s0=$(sys_ticks "$client_pid")
    read -r bytes secs < <(download "$public_port") || true
    c1=$(cpu_ticks "$client_pid"); r1=$(cpu_ticks "$relay_pid"); s1=$(sys_ticks "$client_pid")
    ((bytes == size)) || { echo "tunnel_bench: tunnel download got $bytes bytes; see $work/client.log" >&2; keep=1; exit 1; }
    t_rates+=("$(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')")
    gib=$(awk -v b="$bytes" 'BEGIN {print b / 1073741824}')
    cpu+=("$(awk -v c=$((c1 - c0)) -v t="$clk_tck" -v g="$gib" 'BEGIN {printf "%.3f", c / t / g}')")
    relay_cpu+=("$(awk -v c=$((r1 - r0)) -v t="$clk_tck" -v g="$gib" 'BEGIN {printf "%.3f", c / t / g}')")
    log "download $r: direct ${d_rates[-1]} MB/s, tunnel ${t_rates[-1]} MB/s, client ${cpu[-1]} CPU-s/GiB ($(awk -v c=$((s1 - s0)) -v t="$clk_tck" -v g="$gib" 'BEGIN {printf "%.3f", c / t / g}') in the kernel), relay ${relay_cpu[-1]} CPU-s/GiB"
  done
  read -r dm dlo dhi < <(stats "${d_rates[@]}")
  read -r tm tlo thi < <(stats "${t_rates[@]}")
  ratio=$(awk -v a="$tm" -v b="$dm" 'BEGIN {printf "%.2f", a / b}')
  met=$(awk -v t="$tm" -v r="$ratio" 'BEGIN {print (t >= 1000 && r >= 0.4) ? "yes" : "NO"}')
  row "download MB/s (1 stream)" "$(fmt_spread "$dm" "$dlo" "$dhi")" "$(fmt_spread "$tm" "$tlo" "$thi")" \
      "x$ratio" ">=1000 and >=0.4x" "$met"
  read -r cm clo chi < <(stats "${cpu[@]}")
  row "client CPU-s per GiB" "-" "$(fmt_spread "$cm" "$clo" "$chi")" "" "<=0.6" \
      "$(awk -v c="$cm" 'BEGIN {print c <= 0.6 ? "yes" : "NO"}')"
  read -r rm rlo rhi < <(stats "${relay_cpu[@]}")
  row "bench relay CPU-s per GiB" "-" "$(fmt_spread "$rm" "$rlo" "$rhi")" "" "(info)" ""
fi

# ---- small GETs: requests per second and latency -------------------------------

wrk_run() {  # url conns [close] -> "rps p50us p99us errors"
  local threads=1 out extra=()
  (($2 > 1)) && threads=2
  [[ ${3:-} == close ]] && extra=(-H "Connection: close")
  out=$(wrk -t"$threads" -c"$2" -d"${duration}s" --latency "${extra[@]}" "$1/small.bin")
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errs=$(awk '/Non-2xx|Socket errors/ {s = s $0 "; "} END {print s == "" ? "0" : s}' <<<"$out" | tr ' ' '_')
  echo "$rps $p50 $p99 $errs"
}
if has latency; then
  # "1new", "64new": "Connection: close", a new connection (so a new tunnel
  # stream and a new local connection) for every request, as every public
  # connection through a relay is.
  for mode in 1 64 1new 64new; do
    conns=${mode%new}; close=""; [[ $mode == *new ]] && close=close
    d_rps=(); t_rps=(); d_p50=(); t_p50=(); d_p99=(); t_p99=()
    for r in $(seq "$runs"); do
      read -r a b c e < <(wrk_run "$direct" "$conns" $close); d_rps+=("$a"); d_p50+=("$b"); d_p99+=("$c")
      [[ $e == 0 ]] || log "direct c$mode errors: $e"
      read -r a b c e < <(wrk_run "$tunnel" "$conns" $close); t_rps+=("$a"); t_p50+=("$b"); t_p99+=("$c")
      [[ $e == 0 ]] || log "tunnel c$mode errors: $e"
      log "wrk c$mode run $r: direct ${d_rps[-1]} req/s p50 ${d_p50[-1]}us p99 ${d_p99[-1]}us; tunnel ${t_rps[-1]} req/s p50 ${t_p50[-1]}us p99 ${t_p99[-1]}us"
    done
    read -r dm dlo dhi < <(stats "${d_rps[@]}"); read -r tm tlo thi < <(stats "${t_rps[@]}")
    row "GET req/s, c=$mode" "$(fmt_spread "$dm" "$dlo" "$dhi")" "$(fmt_spread "$tm" "$tlo" "$thi")" \
        "x$(awk -v a="$tm" -v b="$dm" 'BEGIN {printf "%.2f", a / b}')" "" ""
    read -r dm dlo dhi < <(stats "${d_p50[@]}"); read -r tm tlo thi < <(stats "${t_p50[@]}")
    added=$(awk -v a="$tm" -v b="$dm" 'BEGIN {printf "%+.0f us", a - b}')
    if [[ $mode == 1 ]]; then
      row "GET p50 us, c=1" "$(fmt_spread "$dm" "$dlo" "$dhi")" "$(fmt_spread "$tm" "$tlo" "$thi")" "$added" \
          "<=+100 us" "$(awk -v a="$tm" -v b="$dm" 'BEGIN {print a - b <= 100 ? "yes" : "NO"}')"
    else
      row "GET p50 us, c=$mode" "$(fmt_spread "$dm" "$dlo" "$dhi")" "$(fmt_spread "$tm" "$tlo" "$thi")" "$added" "" ""
    fi
    read -r dm dlo dhi < <(stats "${d_p99[@]}"); read -r tm tlo thi < <(stats "${t_p99[@]}")
    row "GET p99 us, c=$mode" "$(fmt_spread "$dm" "$dlo" "$dhi")" "$(fmt_spread "$tm" "$tlo" "$thi")" \
        "$(awk -v a="$tm" -v b="$dm" 'BEGIN {printf "%+.0f us", a - b}')" "" ""
  done
fi

# ---- profile -------------------------------------------------------------------

if ((perf)); then
  profile() {  # name command...
    local name=$1; shift
    perf record -F ${PERF_FREQ:-499} --call-graph dwarf,16384 -p "$client_pid" -o "$work/perf-$name.data" 2>"$work/perf-$name.log" &
    local perf_pid=$!
    sleep 0.3
    "$@" >/dev/null
    kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
    perf report -i "$work/perf-$name.data" --no-children --stdio --sort dso,symbol 2>/dev/null \
      | grep -E '^ +[0-9]' | sed -E 's/[ -]+$//' | head -40 > "$work/perf-$name.txt" || true
    perf report -i "$work/perf-$name.data" --children --stdio --sort symbol -g none 2>/dev/null \
      | grep -E '^ +[0-9]' | sed -E 's/[ -]+$//' | head -60 > "$work/perf-$name-children.txt" || true
    perf report -i "$work/perf-$name.data" --no-children --stdio --sort symbol -g caller,0.5,callee --percent-limit 2 \
      2>/dev/null > "$work/perf-$name-callers.txt" || true
    log "profile $name: $work/perf-$name.txt"
  }
  has throughput && profile download download "$public_port"
  has latency && profile wrk64 wrk -t2 -c64 -d"${duration}s" "$tunnel/small.bin"
  keep=1
fi

# ---- memory with held requests -------------------------------------------------

slow_open() {  # asks bench-slow-server for its count of open connections
  kill -USR1 "$slow_pid"; sleep 0.1
  tail -1 "$work/slow.log" | sed -n 's/.*"open":\([0-9]*\).*/\1/p'
}
if has rss; then
  # Each run gets a fresh client and local application. The client holds a
  # request as long as the local application keeps its connection open (the
  # end of the public side does not end it), so the release at the end of a
  # run comes from the local application closing every connection.
  per=(); peak=(); idle=(); after=()
  for r in $(seq "$runs"); do
    stop_client
    : >"$work/slow.log"
    "$slow_bin" >"$work/slow.json" 2>"$work/slow.log" &
    slow_pid=$!
    pids+=($slow_pid)
    slow_port=$(json_field "$work/slow.json" port)
    start_client "$slow_port"
    sleep 0.5
    rss0=$(rss_kib "$client_pid")
    "$hold_bin" --port "$public_port" --count "$hold" >"$work/hold.out" 2>"$work/hold.json" &
    hold_pid=$!
    pids+=($hold_pid)
    open=0
    for i in $(seq 600); do   # up to 60 s for every request to reach the local application
      open=$(slow_open)
      (( ${open:-0} >= hold )) && break
    done
    sleep 1
    rss1=$(rss_kib "$client_pid")
    idle+=("$rss0"); peak+=("$rss1")
    per+=("$(awk -v a="$rss1" -v b="$rss0" -v n="$hold" 'BEGIN {printf "%.2f", (a - b) / n}')")
    kill -USR1 "$hold_pid"; sleep 0.2
    log "held $hold: local app sees ${open:-0} open, holder $(tail -1 "$work/hold.json"), client RSS $rss0 -> $rss1 KiB (${per[-1]} KiB per request), $(fd_count "$client_pid") descriptors"
    kill "$hold_pid"; wait "$hold_pid" 2>/dev/null || true
    kill -USR2 "$slow_pid"
    sleep 3
    after+=("$(rss_kib "$client_pid")")
    log "after release (public and local sides closed): client RSS ${after[-1]} KiB, $(fd_count "$client_pid") descriptors"
    kill "$slow_pid"; wait "$slow_pid" 2>/dev/null || true
  done
  read -r im ilo ihi < <(stats "${idle[@]}")
  read -r pm plo phi < <(stats "${per[@]}")
  read -r km klo khi < <(stats "${peak[@]}")
  read -r am alo ahi < <(stats "${after[@]}")
  row "client RSS KiB, idle" "-" "$(fmt_spread "$im" "$ilo" "$ihi")" "" "" ""
  row "client RSS KiB, $hold held" "-" "$(fmt_spread "$km" "$klo" "$khi")" "" "" ""
  row "client RSS KiB, released" "-" "$(fmt_spread "$am" "$alo" "$ahi")" "" "" ""
  row "client KiB per held request" "-" "$(fmt_spread "$pm" "$plo" "$phi")" "" "<=6" \
      "$(awk -v p="$pm" 'BEGIN {print p <= 6 ? "yes" : "NO"}')"
fi

# ---- table ---------------------------------------------------------------------

what=quorvane; ((stub)) && what=bench-stub-client
echo
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
[[ -z $(git -C "$root" status --porcelain -- src 2>/dev/null) ]] || rev="$rev with local changes in src/"
echo "Tunnel benchmarks: $what vs direct, $runs run(s) each, median [min-max]; tree $rev; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "metric|direct|tunnel|tunnel vs direct|goal|met"
  printf '%s\n' "${rows[@]}"
} | column -t -s'|'
