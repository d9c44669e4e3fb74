#!/usr/bin/env bash
# scripts/run against the built binaries in a scratch state directory (no setup, no build).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TALLOWFEN_BUILD_DIR:?the build directory}"
tmp="$(mktemp -d)"
first=""
cleanup() {
  [[ -n "$first" ]] && kill -9 $(ps -o pid= --ppid "$first" 2>/dev/null) "$first" 2>/dev/null
  true
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    answers "$p" || { echo "$p"; return; }
  done
}
# Waits up to $2 seconds for text $3 in file $1.
wait_for() {
  for _ in $(seq 1 $(($2 * 10))); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
health() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
  head -1 <&3
  exec 3<&-
}
run() {
  TALLOWFEN_RUN_DIR="$tmp" TALLOWFEN_RUN_SKIP_BUILD=1 TALLOWFEN_BUILD_DIR="$build" \
    "$root/scripts/run" "$@"
}

# The server on the configured address, the stand-in on the port of importer.url. A port found
# free can be taken by another process before the server binds it: then again on other ports.
for attempt in 1 2 3; do
  listen_port="$(free_port)"
  importer_port="$(free_port)"
  sed -e "s/127.0.0.1:8090/127.0.0.1:$listen_port/" -e "s/127.0.0.1:8491/127.0.0.1:$importer_port/" \
    "$root/config.example.yaml" > "$tmp/config.yaml"
  TALLOWFEN_RUN_DIR="$tmp" TALLOWFEN_RUN_SKIP_BUILD=1 TALLOWFEN_BUILD_DIR="$build" \
    "$root/scripts/run" > "$tmp/first.out" 2>&1 &
  first=$!
  for _ in $(seq 1 600); do
    grep -qF "╝" "$tmp/first.out" 2>/dev/null && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "╝" "$tmp/first.out" && break
  if grep -qF "Address already in use" "$tmp/first.out" && ((attempt < 3)); then
    wait "$first" 2>/dev/null
    first=""
    continue
  fi
  # Without a first server the checks below would start one that never ends.
  fail "no setup-key banner: $(tail -5 "$tmp/first.out")"
  exit 1
done
grep -qF "tallowfen: http://127.0.0.1:$listen_port " "$tmp/first.out" ||
  fail "printed address is not server.listen_address: $(grep '^tallowfen:' "$tmp/first.out")"
answers "$importer_port" || fail "no stand-in on the port of importer.url"
[[ "$(health "$listen_port")" == "HTTP/1.1 200"* ]] || fail "the server does not answer"
# The banner is the last thing shown.
[[ "$(tail -n 2 "$tmp/first.out" | head -1)" == "╚"* ]] ||
  fail "the banner is not last: $(tail -3 "$tmp/first.out")"

# A second server from the same checkout is refused plainly; the first keeps serving.
run > "$tmp/second.out" 2>&1
code=$?
[[ $code -ne 0 ]] || fail "a second scripts/run succeeded"
grep -q "already running" "$tmp/second.out" || fail "second run: $(cat "$tmp/second.out")"
[[ "$(health "$listen_port")" == "HTTP/1.1 200"* ]] || fail "the first server was disturbed"
answers "$importer_port" || fail "the first stand-in was disturbed"

# One-off commands beside it: no stand-in, no setup key, no serving address.
for command in "--help" "superuser --help" "seed password-hash s3cret-pass"; do
  # shellcheck disable=SC2086
  out="$(run $command 2>&1)" || fail "$command: exit code $?: $out"
  for unwanted in "SETUP KEY" "stand-in" "tallowfen: http"; do
    [[ "$out" != *"$unwanted"* ]] || fail "$command shows \"$unwanted\""
  done
done

# Ctrl-C of the server: it stops, and the stand-in with it.
server="$(ps -o pid=,comm= --ppid "$first" | awk '$2 == "tallowfen" {print $1}')"
[[ -n "$server" ]] || fail "no server process under scripts/run"
kill -INT $server 2>/dev/null
wait "$first"
code=$?
first=""
[[ $code -eq 0 ]] || fail "scripts/run ended with $code"
answers "$importer_port" && fail "the stand-in outlived scripts/run"

((failures == 0)) && echo "scripts/run: all checks passed"
exit $((failures > 0))
