#!/usr/bin/env bash
# Requests per second of a record list (perPage 20, a list rule with a relation path) served by
# the framework, beside nginx serving the same reply body as a static file: at 64 connections
# (with the server's CPU time per request) and the median latency at one connection; resident
# memory of the server idle and while 1,000 keep-alive connections are held. With a second
# fixture binary (an older build) it is measured in the same run, for a before/after ratio.
# The servers run on cores $SERVER_CPUS (default 2-3), wrk on $CLIENT_CPUS (4-5); each figure is
# the median of $RUNS runs (3); NO_BUILD=1 measures the binaries as built. Run on demand, not a test:
#   bench/record_list_bench.sh [seconds] [baseline-binary]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TALLOWFEN_BUILD_DIR:-$root/build}"
seconds="${1:-10}"
baseline="${2:-}"
server_cpus="${SERVER_CPUS:-2-3}"
client_cpus="${CLIENT_CPUS:-4-5}"
runs="${RUNS:-3}"

for tool in wrk nginx curl; do
  if ! command -v "$tool" >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk nginx curl \
      >/dev/null
    break
  fi
done
[ -n "${NO_BUILD:-}" ] || "$root/scripts/build" --target framework_fixture_app >/dev/null

work="$(mktemp -d)"
app_pid=""
nginx_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
. "$root/bench/record_list_fixture.sh"
list="/api/collections/tags/records?perPage=20"
rps() { awk '/Requests\/sec/ {print $2}'; }
# Median latency in microseconds from wrk --latency.
p50() { awk '$1 == "50%" { v=$2; if (v ~ /us$/) { sub(/us/,"",v); print v } else if (v ~ /ms$/) { sub(/ms/,"",v); print v*1000 } else { sub(/s/,"",v); print v*1000000 } }'; }
# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
requests() { awk '/requests in/ {print $1}'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
client() { taskset -c "$client_cpus" "$@"; }

# Starts a fixture server from binary $1 into a fresh data directory; sets app_pid and base.
start_app() {
  local port
  port="$(free_port)"
  rm -rf "$work/data"
  taskset -c "$server_cpus" "$1" --dir "$work/data" serve --http "127.0.0.1:$port" >"$work/app.log" 2>&1 &
  app_pid=$!
  base="http://127.0.0.1:$port"
  record_list_fixture 100
}
stop_app() { kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=""; }

# Measures the running server $runs times: sets m_rps, m_cpu_us (per request, from the process's
# user and system time over the run) and m_p50 (us, one connection), each the median.
measure() {
  local url="$1" pid="$2" auth=()
  [ -n "${3:-}" ] && auth=(-H "Authorization: $3")
  local t0 t1 out all_rps="" all_cpu="" all_p50=""
  for _ in $(seq "$runs"); do
    t0="$(cpu_ticks "$pid")"
    out="$(client wrk -t2 -c64 -d"${seconds}s" "${auth[@]}" "$url")"
    t1="$(cpu_ticks "$pid")"
    all_rps+=" $(rps <<<"$out")"
    all_cpu+=" $(python3 -c "import os; print('%.1f' % (($t1-$t0)*1e6/os.sysconf('SC_CLK_TCK')/$(requests <<<"$out")))")"
    all_p50+=" $(client wrk -t1 -c1 -d"$((seconds / 2 + 1))s" --latency "${auth[@]}" "$url" | p50)"
  done
  m_rps="$(median <<<"$all_rps")"
  m_cpu_us="$(median <<<"$all_cpu")"
  m_p50="$(median <<<"$all_p50")"
  echo "  runs: req/s$all_rps; CPU us/request$all_cpu; p50 us$all_p50" >&2
}

start_app "$build/tests/framework/fixture_app/framework_fixture_app"
nginx_port="$(free_port)"
mkdir -p "$work/www"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
user root;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
rss() { awk '/VmRSS/ {print $2}' "/proc/$app_pid/status"; }

curl -sf -H "Authorization: $token" "$base$list" >"$work/www/list.json"
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/list.json" >/dev/null && break; sleep 0.1; done
nginx_workers="$(pgrep -P "$nginx_pid" | head -1 || true)"

echo "load: $(uptime)"
idle_kb="$(rss)"
measure "$base$list" "$app_pid" "$token"
app_rps=$m_rps app_cpu=$m_cpu_us app_p50=$m_p50
measure "http://127.0.0.1:$nginx_port/list.json" "${nginx_workers:-$nginx_pid}"
nginx_rps=$m_rps nginx_cpu=$m_cpu_us nginx_p50=$m_p50
measure "$base$list&skipTotal=1" "$app_pid" "$token"
skip_rps=$m_rps skip_cpu=$m_cpu_us skip_p50=$m_p50

health_rps="" health_cpu="" health_p50=""
if [ -z "${SKIP_HEALTH:-}" ]; then
  measure "$base/api/health" "$app_pid"
  health_rps=$m_rps health_cpu=$m_cpu_us health_p50=$m_p50
fi

# 1,000 keep-alive connections held while the server answers.
ulimit -n 65536 2>/dev/null || true
client wrk -t2 -c1000 -d"${seconds}s" -H "Authorization: $token" "$base$list" >"$work/wrk1000.txt" &
wrk1000=$!
sleep "$((seconds / 2))"
loaded_kb="$(rss)"
wait "$wrk1000"
held_rps="$(rps <"$work/wrk1000.txt")"
stop_app

echo "record list, 64 connections: $app_rps req/s, $app_cpu us CPU/request; 1 connection p50 $app_p50 us"
echo "  with skipTotal=1: $skip_rps req/s, $skip_cpu us CPU/request; p50 $skip_p50 us"
[ -n "$health_rps" ] && echo "  /api/health: $health_rps req/s, $health_cpu us CPU/request; p50 $health_p50 us"
echo "nginx static file, 64 connections: $nginx_rps req/s, $nginx_cpu us CPU/request; p50 $nginx_p50 us"
python3 -c "print('ratio to nginx: %.2f (skipTotal %.2f); p50 %.2f of nginx' % ($app_rps / $nginx_rps, $skip_rps / $nginx_rps, $app_p50 / $nginx_p50))"
echo "1000 keep-alive connections: $held_rps req/s"
echo "resident memory: idle $((idle_kb / 1024)) MB, with 1000 connections $((loaded_kb / 1024)) MB"

if [ -n "$baseline" ]; then
  start_app "$baseline"
  measure "$base$list" "$app_pid" "$token"
  stop_app
  echo "baseline binary: $m_rps req/s, $m_cpu_us us CPU/request; p50 $m_p50 us"
  python3 -c "print('baseline ratio to nginx: %.2f; this build / baseline: %.2f' % ($m_rps / $nginx_rps, $app_rps / $m_rps))"
fi
