#!/usr/bin/env bash
# Tunnel benchmarks: the tunnel client (build/bench/quorvane) against the C++
# bench relay, side by side with a direct loopback connection to the same local
# application, in one run:
#   - throughput of one large download (bench-fetch, or curl), and the client's
#     CPU seconds per GiB moved (utime+stime from /proc/<pid>/stat); beside
#     them the same download through bench-pump, a forwarder that only copies
#     (32 KiB reads, up to four in one write, no framing, no masking): the
#     floor of any client that reads the application that way;
#   - requests per second and p50/p99 latency of small GETs with wrk at
#     concurrency 1 and 64, keep-alive (one tunnel stream per wrk connection)
#     and with a new connection per request (one stream per request);
#   - the client's resident memory (VmRSS) while N requests are held open by a
#     local application that never answers;
#   - for every tunnel measurement, how busy the whole machine was (from
#     /proc/stat), so a figure limited by the machine's CPUs shows as such.
# Local applications: nginx (from Debian) serving generated files, and
# bench-slow-server. Everything listens on 127.0.0.1 only; every process that
# this script starts is stopped by its id on exit.
#
# Usage: bench/tunnel_bench.sh [options]
#   --build DIR      build dir with the bench targets (default build/bench)
#   --client PATH    tunnel client binary (default DIR/quorvane)
#   --stub           measure bench-stub-client instead of quorvane
#   --with-stub      measure both, one after the other within every run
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
#         bench-slow-server bench-hold-conns bench-fetch bench-pump
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
client=""
stub=0
with_stub=0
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
    --with-stub) with_stub=1 ;;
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
pump_bin=$build/bench/apps/bench-pump

bench_name=tunnel_bench
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
need nginx; need wrk; need curl
((perf == 0)) || need perf
for b in "$relay_bin" "$slow_bin" "$hold_bin" "$fetch_bin"; do
  [[ -x $b ]] || { echo "tunnel_bench: $b not built" >&2; exit 1; }
done
# q: quorvane (or --client), s: the stand-in client
kinds=(q)
((stub)) && kinds=(s)
((with_stub)) && kinds=(q s)
for k in "${kinds[@]}"; do
  b=$client; [[ $k == s ]] && b=$stub_bin
  [[ -x $b ]] || { echo "tunnel_bench: client $b not built" >&2; exit 1; }
done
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
client_on=""   # kind:local-port of the running client

start_client() {  # kind local-port
  local before
  before=$(grep -c "tunnel client connected" "$work/relay.log" || true)
  if [[ $1 == s ]]; then
    "$stub_bin" --port "$relay_port" --local-port "$2" 2>>"$work/client.log" &
  else
    "$client" -url "http://127.0.0.1:$2" -server "http://127.0.0.1:$relay_port" -subdomain bench \
      2>>"$work/client.log" &
  fi
  client_pid=$!
  pids+=($client_pid)
  client_on=$1:$2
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
  [[ -n $client_pid ]] || return 0
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  client_pid=""; client_on=""
}
use_client() {  # kind local-port: the running client, restarted when it is another
  [[ $client_on == "$1:$2" ]] && return 0
  stop_client
  start_client "$1" "$2"
}

# The whole machine's busy and total ticks (all CPUs), from /proc/stat.
machine_ticks() { awk '$1 == "cpu" {t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t; exit}' /proc/stat; }
# Busy CPUs (0..nproc) between two machine_ticks readings.
busy_cpus() {  # busy0 total0 busy1 total1
  awk -v b="$(($3 - $1))" -v t="$(($4 - $2))" -v n="$(nproc)" 'BEGIN {printf "%.2f", (t > 0) ? n * b / t : 0}'
}
name_of() { [[ $1 == s ]] && echo "stand-in" || echo "quorvane"; }

direct=http://127.0.0.1:$app_port
tunnel=http://127.0.0.1:$public_port
for k in "${kinds[@]}"; do
  use_client "$k" "$app_port"
  if ! curl -sf -m 10 -o /dev/null "$tunnel/small.bin"; then
    echo "tunnel_bench: a GET through the tunnel ($(name_of "$k")) failed; see $work/client.log" >&2
    keep=1
    exit 1
  fi
done

rows=()   # "metric|direct|quorvane|stand-in|goal|met"
row() { rows+=("$1|$2|$3|$4|$5|$6"); }
# "median [min-max]" of a space-separated list (and a suffix), or "-".
cell() {  # list [suffix]
  [[ -n ${1// /} ]] || { echo "-"; return 0; }
  local m lo hi
  # shellcheck disable=SC2086
  read -r m lo hi < <(stats $1)
  printf '%s [%s-%s]%s' "$m" "$lo" "$hi" "${2:-}"
}
med() {  # list: the median, or nothing
  [[ -n ${1// /} ]] || return 0
  # shellcheck disable=SC2086
  stats $1 | cut -d' ' -f1
}
ratio() { [[ -n $1 && -n $2 ]] && awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
per_gib() { awk -v c="$1" -v t="$clk_tck" -v g="$2" 'BEGIN {printf "%.3f", c / t / g}'; }

# ---- throughput and CPU per GiB -----------------------------------------------

download() {  # port -> "bytes seconds"
  if ((use_curl)); then
    curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "http://127.0.0.1:$1/big.bin"
  else
    "$fetch_bin" --port "$1" --path /big.bin || true
  fi
}
if has throughput; then
  d_rates="" p_rates="" p_cpu="" p_sys=""
  declare -A t_rate=() t_cpu=() t_sys=() t_relay=() t_rest=() t_busy=()
  pump_port=""
  if [[ -x $pump_bin ]]; then
    pump_port=$(free_port)
    "$pump_bin" --port "$pump_port" --app-port "$app_port" --read 32768 --gather 4 2>>"$work/pump.log" &
    pump_pid=$!
    pids+=("$pump_pid")
    sleep 0.2
  fi
  for r in $(seq "$runs"); do
    read -r bytes secs < <(download "$app_port") || true
    ((bytes == size)) || { echo "tunnel_bench: direct download got $bytes bytes" >&2; exit 1; }
    d_rates+=" $(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')"
    if [[ -n $pump_port ]]; then
      c0=$(cpu_ticks "$pump_pid"); s0=$(sys_ticks "$pump_pid")
      read -r bytes secs < <(download "$pump_port") || true
      c1=$(cpu_ticks "$pump_pid"); s1=$(sys_ticks "$pump_pid")
      ((bytes == size)) || { echo "tunnel_bench: download through bench-pump got $bytes bytes" >&2; exit 1; }
      p_rates+=" $(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')"
      gib=$(awk -v b="$bytes" 'BEGIN {print b / 1073741824}')
      p_cpu+=" $(per_gib $((c1 - c0)) "$gib")"
      p_sys+=" $(per_gib $((s1 - s0)) "$gib")"
      log "download $r, bench-pump: ${p_rates##* } MB/s, ${p_cpu##* } CPU-s/GiB (${p_sys##* } in the kernel)"
    fi
    for k in "${kinds[@]}"; do
      use_client "$k" "$app_port"
      c0=$(cpu_ticks "$client_pid"); r0=$(cpu_ticks "$relay_pid"); s0=$(sys_ticks "$client_pid")
      read -r m0 n0 < <(machine_ticks)
      read -r bytes secs < <(download "$public_port") || true
      c1=$(cpu_ticks "$client_pid"); r1=$(cpu_ticks "$relay_pid"); s1=$(sys_ticks "$client_pid")
      read -r m1 n1 < <(machine_ticks)
      ((bytes == size)) || { echo "tunnel_bench: tunnel download got $bytes bytes; see $work/client.log" >&2; keep=1; exit 1; }
      gib=$(awk -v b="$bytes" 'BEGIN {print b / 1073741824}')
      t_rate[$k]+=" $(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')"
      t_cpu[$k]+=" $(per_gib $((c1 - c0)) "$gib")"
      t_sys[$k]+=" $(per_gib $((s1 - s0)) "$gib")"
      t_relay[$k]+=" $(per_gib $((r1 - r0)) "$gib")"
      # the local application, the downloader and the kernel's own threads
      t_rest[$k]+=" $(per_gib $((m1 - m0 - (c1 - c0) - (r1 - r0))) "$gib")"
      t_busy[$k]+=" $(busy_cpus "$m0" "$n0" "$m1" "$n1")"
      log "download $r, $(name_of "$k"): direct ${d_rates##* } MB/s, tunnel ${t_rate[$k]##* } MB/s; CPU-s/GiB: client ${t_cpu[$k]##* } (${t_sys[$k]##* } in the kernel), relay ${t_relay[$k]##* }, rest of the machine ${t_rest[$k]##* }; machine busy ${t_busy[$k]##* } of $(nproc) CPUs"
    done
  done
  dm=$(med "$d_rates"); qm=$(med "${t_rate[q]:-}"); sm=$(med "${t_rate[s]:-}")
  qr=$(ratio "$qm" "$dm"); sr=$(ratio "$sm" "$dm"); qs=$(ratio "$qm" "$sm")
  met="-"
  if [[ -n $qm ]]; then
    met=$(awk -v r="$qr" -v x="${qs:-}" 'BEGIN {print (r >= 0.5 && (x == "" || x >= 1.3)) ? "yes" : "NO"}')
    [[ -n $qs ]] && met="$met (x$qs of the stand-in)"
  fi
  row "download MB/s (1 stream)" "$(cell "$d_rates")" "$(cell "${t_rate[q]:-}" "${qr:+ x$qr}")" \
      "$(cell "${t_rate[s]:-}" "${sr:+ x$sr}")" ">=0.5x direct, >=1.3x stand-in" "$met"
  if [[ -n $p_rates ]]; then
    pm=$(med "$p_rates")
    row "  bench-pump (the floor) MB/s" "$(cell "$p_rates" " x$(ratio "$pm" "$dm")")" "" \
        "${sm:+x$(ratio "$pm" "$sm") of the stand-in}" "" ""
    row "  bench-pump CPU-s per GiB (kernel)" "$(cell "$p_cpu") ($(med "$p_sys"))" "" "" "" ""
  fi
  row "client CPU-s per GiB" "-" "$(cell "${t_cpu[q]:-}")" "$(cell "${t_cpu[s]:-}")" "<=0.8" \
      "$([[ -n ${t_cpu[q]:-} ]] && awk -v c="$(med "${t_cpu[q]}")" 'BEGIN {print c <= 0.8 ? "yes" : "NO"}' || echo -)"
  row "  of it in the kernel" "-" "$(cell "${t_sys[q]:-}")" "$(cell "${t_sys[s]:-}")" "" ""
  row "bench relay CPU-s per GiB" "-" "$(cell "${t_relay[q]:-}")" "$(cell "${t_relay[s]:-}")" "" ""
  row "rest of the machine CPU-s per GiB" "-" "$(cell "${t_rest[q]:-}")" "$(cell "${t_rest[s]:-}")" "" ""
  row "machine busy CPUs (of $(nproc))" "-" "$(cell "${t_busy[q]:-}")" "$(cell "${t_busy[s]:-}")" "" ""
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
    d_rps=""; d_p50=""; d_p99=""
    declare -A t_rps=() t_p50=() t_p99=() t_us=() t_busy=()
    for r in $(seq "$runs"); do
      read -r a b c e < <(wrk_run "$direct" "$conns" $close); d_rps+=" $a"; d_p50+=" $b"; d_p99+=" $c"
      [[ $e == 0 ]] || log "direct c$mode errors: $e"
      for k in "${kinds[@]}"; do
        use_client "$k" "$app_port"
        c0=$(cpu_ticks "$client_pid"); read -r m0 n0 < <(machine_ticks)
        read -r a b c e < <(wrk_run "$tunnel" "$conns" $close)
        c1=$(cpu_ticks "$client_pid"); read -r m1 n1 < <(machine_ticks)
        t_rps[$k]+=" $a"; t_p50[$k]+=" $b"; t_p99[$k]+=" $c"
        t_us[$k]+=" $(awk -v c=$((c1 - c0)) -v t="$clk_tck" -v r="$a" -v d="$duration" 'BEGIN {printf "%.1f", c / t * 1e6 / (r * d)}')"
        t_busy[$k]+=" $(busy_cpus "$m0" "$n0" "$m1" "$n1")"
        [[ $e == 0 ]] || log "tunnel ($(name_of "$k")) c$mode errors: $e"
        log "wrk c$mode run $r, $(name_of "$k"): direct ${d_rps##* } req/s p50 ${d_p50##* }us; tunnel $a req/s p50 ${b}us p99 ${c}us, client ${t_us[$k]##* } CPU-us per request, machine busy ${t_busy[$k]##* } of $(nproc) CPUs"
      done
    done
    dm=$(med "$d_rps"); qm=$(med "${t_rps[q]:-}"); sm=$(med "${t_rps[s]:-}")
    qr=$(ratio "$qm" "$dm"); sr=$(ratio "$sm" "$dm")
    goal=""; met=""
    if [[ $mode == 64new && -n $qm ]]; then
      goal=">=stand-in, >=0.8x direct"
      met=$(awk -v q="$qm" -v s="${sm:-0}" -v r="$qr" 'BEGIN {print (q >= s && r >= 0.8) ? "yes" : "NO"}')
    fi
    row "GET req/s, c=$mode" "$(cell "$d_rps")" "$(cell "${t_rps[q]:-}" "${qr:+ x$qr}")" \
        "$(cell "${t_rps[s]:-}" "${sr:+ x$sr}")" "$goal" "$met"
    dm=$(med "$d_p50"); qm=$(med "${t_p50[q]:-}"); sm=$(med "${t_p50[s]:-}")
    qa=""; sa=""
    [[ -n $qm ]] && qa=$(awk -v a="$qm" -v b="$dm" 'BEGIN {printf "%+.0f", a - b}')
    [[ -n $sm ]] && sa=$(awk -v a="$sm" -v b="$dm" 'BEGIN {printf "%+.0f", a - b}')
    goal=""; met=""
    if [[ $mode == 1 && -n $qa ]]; then
      goal="<=+100 us"; met=$(awk -v a="$qa" 'BEGIN {print a <= 100 ? "yes" : "NO"}')
    elif [[ $mode == 1new && -n $qa ]]; then
      goal="<=stand-in, <=+100 us"
      met=$(awk -v a="$qa" -v s="${sa:-1e9}" 'BEGIN {print (a <= s && a <= 100) ? "yes" : "NO"}')
    fi
    row "GET p50 us, c=$mode" "$(cell "$d_p50")" "$(cell "${t_p50[q]:-}" "${qa:+ ($qa)}")" \
        "$(cell "${t_p50[s]:-}" "${sa:+ ($sa)}")" "$goal" "$met"
    row "GET p99 us, c=$mode" "$(cell "$d_p99")" "$(cell "${t_p99[q]:-}")" "$(cell "${t_p99[s]:-}")" "" ""
    goal=""; met=""
    if [[ $mode == 64new && -n ${t_us[q]:-} ]]; then
      goal="<=50"; met=$(awk -v c="$(med "${t_us[q]}")" 'BEGIN {print c <= 50 ? "yes" : "NO"}')
    fi
    row "client CPU-us per request, c=$mode" "-" "$(cell "${t_us[q]:-}")" "$(cell "${t_us[s]:-}")" "$goal" "$met"
    row "machine busy CPUs, c=$mode" "-" "$(cell "${t_busy[q]:-}")" "$(cell "${t_busy[s]:-}")" "" ""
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
  use_client "${kinds[0]}" "$app_port"
  has throughput && profile download download "$public_port"
  has latency && profile wrk64 wrk -t2 -c64 -d"${duration}s" "$tunnel/small.bin"
  keep=1
fi

# ---- memory with held requests -------------------------------------------------

if has rss; then
  # Each run gets a fresh client and local application. The client holds a
  # request as long as the local application keeps its connection open (the
  # end of the public side does not end it), so the release at the end of a
  # run comes from the local application closing every connection.
  declare -A per=() peak=() idle=() after=()
  for r in $(seq "$runs"); do
    for k in "${kinds[@]}"; do
      stop_client
      : >"$work/slow.log"
      "$slow_bin" >"$work/slow.json" 2>"$work/slow.log" &
      slow_pid=$!
      pids+=($slow_pid)
      slow_port=$(json_field "$work/slow.json" port)
      start_client "$k" "$slow_port"
      sleep 0.5
      rss0=$(rss_kib "$client_pid")
      "$hold_bin" --port "$public_port" --count "$hold" >"$work/hold.out" 2>"$work/hold.json" &
      hold_pid=$!
      pids+=($hold_pid)
      open=$(wait_slow_open "$hold")  # every request has reached the local application
      sleep 1
      rss1=$(rss_kib "$client_pid")
      idle[$k]+=" $rss0"; peak[$k]+=" $rss1"
      per[$k]+=" $(awk -v a="$rss1" -v b="$rss0" -v n="$hold" 'BEGIN {printf "%.2f", (a - b) / n}')"
      kill -USR1 "$hold_pid"; sleep 0.2
      log "held $hold, $(name_of "$k"): local app sees ${open:-0} open, holder $(tail -1 "$work/hold.json"), client RSS $rss0 -> $rss1 KiB (${per[$k]##* } KiB per request), $(fd_count "$client_pid") descriptors"
      kill "$hold_pid"; wait "$hold_pid" 2>/dev/null || true
      kill -USR2 "$slow_pid"
      sleep 3
      after[$k]+=" $(rss_kib "$client_pid")"
      log "after release (public and local sides closed): client RSS ${after[$k]##* } KiB, $(fd_count "$client_pid") descriptors"
      kill "$slow_pid"; wait "$slow_pid" 2>/dev/null || true
    done
  done
  stop_client
  row "client RSS KiB, idle" "-" "$(cell "${idle[q]:-}")" "$(cell "${idle[s]:-}")" "" ""
  row "client RSS KiB, $hold held" "-" "$(cell "${peak[q]:-}")" "$(cell "${peak[s]:-}")" "" ""
  row "client RSS KiB, released" "-" "$(cell "${after[q]:-}")" "$(cell "${after[s]:-}")" "" ""
  row "client KiB per held request" "-" "$(cell "${per[q]:-}")" "$(cell "${per[s]:-}")" "<=6" \
      "$([[ -n ${per[q]:-} ]] && awk -v p="$(med "${per[q]}")" 'BEGIN {print p <= 6 ? "yes" : "NO"}' || echo -)"
fi

# ---- table ---------------------------------------------------------------------

what=quorvane; ((stub)) && what=bench-stub-client; ((with_stub)) && what="quorvane and bench-stub-client"
echo
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
[[ -z $(git -C "$root" status --porcelain -- src 2>/dev/null) ]] || rev="$rev with local changes in src/"
echo "Tunnel benchmarks: $what vs direct, $runs run(s) each, median [min-max]; tree $rev; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "metric|direct|quorvane|stand-in|goal|met"
  printf '%s\n' "${rows[@]}"
} | column -t -s'|'
