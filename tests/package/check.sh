#!/usr/bin/env bash
# Checks the packages scripts/package made (scripts/package --test runs it):
#   --deb FILE   installs the .deb with dpkg on this machine; the programs run
#                from /usr/bin (usage and exit statuses; the relay's start-up
#                line carries the version, and it stops cleanly on SIGTERM);
#                man -l renders both pages without warnings, with the
#                version, and every option of -h is in the page's OPTIONS;
#                the relay's unit is installed but not enabled; dpkg -r
#                leaves none of the package's files; lintian has no errors
#   --zip FILE   the zip holds quorvane.exe, README.txt (CR LF) and
#                SHA256SUMS (which matches), and the .exe runs under wine
#   --version V  the version both packages must carry
# Usage: tests/package/check.sh --version V [--deb FILE] [--zip FILE]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

version= deb= zip=
while (($#)); do
  case $1 in
    --version) version=$2; shift 2 ;;
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --zip) zip=$(realpath "$2"); shift 2 ;;
    *) echo "check.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -n "$version" ] || { echo "check.sh: --version is required" >&2; exit 2; }

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "  ok   $*"; }
bad() { failed=$((failed + 1)); echo "  FAIL $*"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

tmp=$(mktemp -d)
installed=0 relay_pid= wine_used=0
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  if ((installed)); then as_root dpkg -r quorvane >/dev/null 2>&1 || true; fi
  if ((wine_used)); then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Runs a program with its standard error in $tmp/err; prints its exit status.
status_of() {
  local rc=0
  "$@" >"$tmp/out" 2>"$tmp/err" </dev/null || rc=$?
  echo "$rc"
}

# Option names of a program's -h text ("  -name type" lines).
usage_options() { sed -n 's/^  -\([a-z][a-z0-9-]*\).*/\1/p' "$1"; }

# The OPTIONS section of a rendered page: from its header to the next one.
options_section() { awk '/^[A-Z]/ { on = ($0 == "OPTIONS") } on' "$1"; }

check_deb() {
  echo "the .deb: $(basename "$deb")"
  if dpkg-query -W -f='${db:Status-Status}' quorvane 2>/dev/null | grep -q '^installed$'; then
    bad "quorvane is already installed on this machine; remove it (dpkg -r quorvane) to run this test"
    return
  fi
  check "its control file says Version $version, Section net, Architecture amd64" \
    bash -c "dpkg-deb -f '$deb' Version Section Architecture | tr '\n' ' ' | grep -qx 'Version: $version Section: net Architecture: amd64 '"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  check "its dependencies come from the programs' libraries ($depends)" \
    bash -c "grep -q 'libssl3' <<<'$depends' && grep -q 'libc6' <<<'$depends'"

  if ! as_root dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1; then
    cat "$tmp/dpkg.log"
    bad "dpkg -i"
    return
  fi
  installed=1
  ok "dpkg -i"
  dpkg -L quorvane | sort >"$tmp/files"
  local extra
  extra=$(grep -vE '^/(\.|usr|usr/bin|usr/lib|usr/lib/systemd|usr/lib/systemd/system|usr/share|usr/share/doc|usr/share/man|usr/share/man/man1|usr/share/man/man8)$' "$tmp/files" |
          grep -vxF -e /usr/bin/quorvane -e /usr/bin/quorvane-relay \
            -e /usr/lib/systemd/system/quorvane-relay.service \
            -e /usr/share/man/man1/quorvane.1.gz -e /usr/share/man/man8/quorvane-relay.8.gz |
          grep -v '^/usr/share/doc/quorvane' || true)
  check "it holds the programs, pages, unit and documents and nothing else${extra:+ (also: $extra)}" \
    test -z "$extra"

  local rc
  rc=$(status_of /usr/bin/quorvane -h)
  check "/usr/bin/quorvane -h: status 0 and the usage" \
    bash -c "[ $rc = 0 ] && grep -q '^Usage of /usr/bin/quorvane:' '$tmp/err' && grep -q -- '-subdomain string' '$tmp/err'"
  cp "$tmp/err" "$tmp/client-usage"
  rc=$(status_of /usr/bin/quorvane -no-such-option)
  check "/usr/bin/quorvane with an unknown option: status 2" \
    bash -c "[ $rc = 2 ] && grep -q 'flag provided but not defined: -no-such-option' '$tmp/err'"
  rc=$(status_of /usr/bin/quorvane-relay -h)
  check "/usr/bin/quorvane-relay -h: status 0 and the usage" \
    bash -c "[ $rc = 0 ] && grep -q '^Usage of /usr/bin/quorvane-relay:' '$tmp/err' && grep -q -- '-domain string' '$tmp/err'"
  cp "$tmp/err" "$tmp/relay-usage"
  rc=$(status_of /usr/bin/quorvane-relay -max-tunnels x)
  check "/usr/bin/quorvane-relay with a bad value: status 2" test "$rc" = 2

  # The relay on a free loopback port: its start-up line names the version;
  # SIGTERM stops it with status 0.
  /usr/bin/quorvane-relay -listen 127.0.0.1:0 2>"$tmp/relay.log" </dev/null &
  relay_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q 'listening on' "$tmp/relay.log" && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  check "the installed relay starts: 'quorvane-relay $version listening on 127.0.0.1:...'" \
    grep -qE "^[0-9/]+ [0-9:]+ quorvane-relay $version listening on 127\.0\.0\.1:[0-9]+, domain localhost$" "$tmp/relay.log"
  kill -TERM "$relay_pid" 2>/dev/null || true
  rc=0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$relay_pid" 2>/dev/null; then
    kill -KILL "$relay_pid" 2>/dev/null || true
  fi
  wait "$relay_pid" || rc=$?
  relay_pid=
  check "the installed relay stops on SIGTERM with status 0 (was $rc)" test "$rc" = 0

  local page name
  for page in /usr/share/man/man1/quorvane.1.gz /usr/share/man/man8/quorvane-relay.8.gz; do
    name=$(basename "$page" .gz)
    if [ ! -f "$page" ] && grep -qs '^path-exclude[= ]/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
      # Minimal images tell dpkg to leave manual pages out: take the package's.
      echo "  note: dpkg leaves out /usr/share/man here (/etc/dpkg/dpkg.cfg.d); the page is the .deb's"
      mkdir -p "$tmp/unpacked"
      dpkg-deb -x "$deb" "$tmp/unpacked"
      page=$tmp/unpacked$page
    fi
    if ! LC_ALL=C.UTF-8 MANWIDTH=80 MAN_DISABLE_SECCOMP=1 man --warnings -l "$page" \
           >"$tmp/$name.txt" 2>"$tmp/$name.warnings"; then
      bad "man -l $page"
      continue
    fi
    if [ -s "$tmp/$name.warnings" ]; then
      cat "$tmp/$name.warnings"
      bad "man -l $page: warnings"
    else
      check "man -l $page renders with a NAME section and 'quorvane $version' in its footer" \
        bash -c "grep -q '^NAME$' '$tmp/$name.txt' && grep -q '^quorvane $version ' '$tmp/$name.txt'"
    fi
  done
  local usage missing opt
  for pair in "quorvane.1:client-usage" "quorvane-relay.8:relay-usage"; do
    name=${pair%%:*} usage=${pair#*:} missing=()
    for opt in $(usage_options "$tmp/$usage"); do
      options_section "$tmp/$name.txt" | grep -qE "^ +-$opt( |,|$)" || missing+=("-$opt")
    done
    check "every option of -h is described in OPTIONS of $name${missing[*]:+ (missing: ${missing[*]})}" \
      test ${#missing[@]} = 0
  done

  local unit=/usr/lib/systemd/system/quorvane-relay.service
  check "the unit runs /usr/bin/quorvane-relay" grep -q '^ExecStart=/usr/bin/quorvane-relay ' "$unit"
  check "the unit is neither enabled nor started" \
    bash -c "! ls /etc/systemd/system/*/quorvane-relay.service >/dev/null 2>&1 &&
             ! { [ -d /run/systemd/system ] && systemctl is-active -q quorvane-relay; }"
  if command -v systemd-analyze >/dev/null 2>&1; then
    if systemd-analyze verify "$unit" >"$tmp/verify" 2>&1; then
      ok "systemd-analyze verify $unit"
    else
      cat "$tmp/verify"
      bad "systemd-analyze verify $unit"
    fi
  fi

  # What must go on removal: every file, and the folders named after the package.
  local gone=() left=() path
  while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ] || [[ $path == *quorvane* ]]; then gone+=("$path"); fi
  done <"$tmp/files"
  if as_root dpkg -r quorvane >"$tmp/dpkg.log" 2>&1; then
    installed=0
    ok "dpkg -r quorvane"
  else
    cat "$tmp/dpkg.log"
    bad "dpkg -r quorvane"
    return
  fi
  for path in "${gone[@]}"; do
    [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
  done
  check "nothing of the ${#gone[@]} files and folders is left${left[*]:+ (left: ${left[*]})}" \
    test ${#left[@]} = 0
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' quorvane 2>/dev/null || true)
  check "dpkg keeps no record of it (status: ${state:-none})" \
    bash -c "[ -z '$state' ] || [ '$state' = not-installed ]"

  # Errors fail; warnings and notes are shown.
  lintian --allow-root --display-info "$deb" >"$tmp/lintian" 2>&1 || true
  sed 's/^/    /' "$tmp/lintian"
  local errors warnings
  errors=$(grep -c '^E: ' "$tmp/lintian" || true)
  warnings=$(grep -c '^W: ' "$tmp/lintian" || true)
  check "lintian: $errors error(s), $warnings warning(s)" test "$errors" = 0
}

check_zip() {
  echo "the zip: $(basename "$zip")"
  local top=quorvane-$version-windows-x86_64
  local listing
  listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
  check "it holds $top/ with quorvane.exe, README.txt and SHA256SUMS ($listing)" \
    test "$listing" = "$top/ $top/README.txt $top/SHA256SUMS $top/quorvane.exe "
  unzip -q "$zip" -d "$tmp/zip"
  local dir=$tmp/zip/$top
  check "SHA256SUMS covers both files and matches" \
    bash -c "cd '$dir' && [ \$(wc -l <SHA256SUMS) = 2 ] && sha256sum --quiet -c SHA256SUMS"
  check "README.txt is README.md with CR LF line ends" \
    bash -c "[ \$(grep -c \$'\r\$' '$dir/README.txt') = \$(wc -l <'$dir/README.txt') ] &&
             tr -d '\r' <'$dir/README.txt' | cmp -s - README.md"
  check "quorvane.exe is a PE32+ x86-64 console program" \
    bash -c "file -b '$dir/quorvane.exe' | grep -q 'PE32+ executable (console) x86-64'"

  # The build's own wine prefix (scripts/build-windows makes the same one).
  export WINEPREFIX=$root/build/win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine_used=1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wine wineboot --init >/dev/null 2>&1 || true
  fi
  local rc
  rc=$(status_of wine "$dir/quorvane.exe" -h)
  check "wine quorvane.exe -h: status 0 and the usage" \
    bash -c "[ $rc = 0 ] && grep -q '^Usage of ' '$tmp/err' && grep -q -- '-subdomain string' '$tmp/err'"
  rc=$(status_of wine "$dir/quorvane.exe" -no-such-option)
  check "wine quorvane.exe with an unknown option: status 2" \
    bash -c "[ $rc = 2 ] && grep -q 'flag provided but not defined: -no-such-option' '$tmp/err'"
  wineserver -k >/dev/null 2>&1 || true
  wine_used=0
}

[ -z "$deb" ] || check_deb
[ -z "$zip" ] || check_zip
echo "package checks: $passed passed, $failed failed"
((failed == 0))
