#!/usr/bin/env bash
# Churn soak of the tunnel client (not part of CI): for a bounded time,
# thousands of public requests of random sizes with half of them cut
# mid-way, local requests that never answer, WebSocket upgrades held open,
# and the development relay (tests/peers/relay.js) restarted every few
# seconds. The client's resident memory and open descriptors are sampled once
# a second; after the warm-up (the first quarter) they must stay flat: the
# end figure at most 1.3 times the warm-up figure. Exit status 0 when they do
# and no reply was wrong. Figures: bench/soak.md.
#
# Usage: bench/soak.sh [--binary PATH] [--seconds N] [--restart-ms MS]
#                      [--concurrency N] [--ws N]
# Default binary: build/release/quorvane. With a sanitized binary the
# allocator's quarantine is kept small so that it does not look like growth.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$root/build/release/quorvane
args=()
while (($#)); do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ -x "$binary" ] || { echo "soak: no client binary at $binary" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=4:malloc_context_size=5}
exec node "$root/bench/soak.mjs" --binary "$binary" "${args[@]}"
