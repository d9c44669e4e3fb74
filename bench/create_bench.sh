#!/usr/bin/env bash
# Record creates over HTTP (POST of a small record whose create rule follows a relation, 64
# connections) beside a raw SQLite insert loop (WAL, synchronous=NORMAL, one transaction per
# insert) in the same run, with the server's CPU time per create. With a second fixture binary
# (an older build) it is measured in the same run too. The server and the insert loop run on
# cores $SERVER_CPUS (default 2-3), wrk on $CLIENT_CPUS (4-5); each figure is the median of $RUNS
# runs (3); NO_BUILD=1 measures the binaries as built. Run on demand, not a test:
#   bench/create_bench.sh [seconds] [baseline-binary]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TALLOWFEN_BUILD_DIR:-$root/build}"
seconds="${1:-10}"
baseline="${2:-}"
server_cpus="${SERVER_CPUS:-2-3}"
client_cpus="${CLIENT_CPUS:-4-5}"
runs="${RUNS:-3}"

for tool in wrk curl; do
  if ! command -v "$tool" >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk curl >/dev/null
    break
  fi
done
[ -n "${NO_BUILD:-}" ] || "$root/scripts/build" --target framework_fixture_app insert_loop >/dev/null

work="$(mktemp -d)"
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
. "$root/bench/record_list_fixture.sh"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Creates per second of the fixture binary $1 in a fresh data directory; sets c_rps and c_cpu_us.
create_run() {
  local port
  port="$(free_port)"
  rm -rf "$work/data"
  taskset -c "$server_cpus" "$1" --dir "$work/data" serve --http "127.0.0.1:$port" >"$work/app.log" 2>&1 &
  app_pid=$!
  base="http://127.0.0.1:$port"
  record_list_fixture 100
  local note
  note="$(curl -sf -H "Authorization: $token" "$base/api/collections/notes/records?perPage=1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["items"][0]["id"])')"
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"note":"$note","label":"created by the bench"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "$token"
LUA
  local t0 t1 out
  t0="$(cpu_ticks "$app_pid")"
  out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" -s "$work/post.lua" "$base/api/collections/tags/records")"
  t1="$(cpu_ticks "$app_pid")"
  if grep -q "Non-2xx" <<<"$out"; then echo "create_bench: some creates failed:" >&2; echo "$out" >&2; fi
  c_rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  local n
  n="$(awk '/requests in/ {print $1}' <<<"$out")"
  c_cpu_us="$(python3 -c "import os; print('%.1f' % (($t1-$t0)*1e6/os.sysconf('SC_CLK_TCK')/$n))")"
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
}

# The medians of $runs create runs of binary $1.
creates() {
  local all_rps="" all_cpu=""
  for _ in $(seq "$runs"); do
    create_run "$1"
    all_rps+=" $c_rps"
    all_cpu+=" $c_cpu_us"
  done
  c_rps="$(median <<<"$all_rps")"
  c_cpu_us="$(median <<<"$all_cpu")"
  echo "  runs: creates/s$all_rps; CPU us/create$all_cpu" >&2
}

echo "load: $(uptime)"
creates "$build/tests/framework/fixture_app/framework_fixture_app"
http_rps=$c_rps http_cpu=$c_cpu_us
all_raw=""
for _ in $(seq "$runs"); do
  rm -f "$work"/raw.db*
  all_raw+=" $(taskset -c "$server_cpus" "$build/bench/insert_loop" "$work/raw.db" "$seconds" | awk '{print $1}')"
done
echo "  runs: inserts/s$all_raw" >&2
raw="$(median <<<"$all_raw")"
echo "HTTP creates, 64 connections: $http_rps per second, $http_cpu us server CPU per create"
echo "raw SQLite insert loop: $raw per second"
python3 -c "print('ratio: %.2f' % ($http_rps / $raw))"
if [ -n "$baseline" ]; then
  creates "$baseline"
  echo "baseline binary: $c_rps per second, $c_cpu_us us server CPU per create"
  python3 -c "print('baseline ratio: %.2f; this build / baseline: %.2f' % ($c_rps / $raw, $http_rps / $c_rps))"
fi
