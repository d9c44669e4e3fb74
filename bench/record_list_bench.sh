#!/usr/bin/env bash
# Requests per second of a record list (perPage 20, a list rule with a relation path) served by
# the framework, beside nginx serving the same reply body as a static file; resident memory of
# the server idle and while 1,000 keep-alive connections are held. Run on demand, not a test:
#   bench/record_list_bench.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TALLOWFEN_BUILD_DIR:-$root/build}"
seconds="${1:-10}"

for tool in wrk nginx curl; do
  if ! command -v "$tool" >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk nginx curl \
      >/dev/null
    break
  fi
done
"$root/scripts/build" --target framework_fixture_app >/dev/null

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
app_port="$(free_port)"
nginx_port="$(free_port)"

"$build/tests/framework/fixture_app/framework_fixture_app" --dir "$work/data" \
  serve --http "127.0.0.1:$app_port" >"$work/app.log" 2>&1 &
app_pid=$!
base="http://127.0.0.1:$app_port"
. "$root/bench/record_list_fixture.sh"
record_list_fixture 100
list="/api/collections/tags/records?perPage=20"
curl -sf -H "Authorization: $token" "$base$list" >"$work/list.json"

mkdir -p "$work/www"
cp "$work/list.json" "$work/www/list.json"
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
nginx -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/list.json" >/dev/null && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$app_pid/status"; }
idle_kb="$(rss)"

rps() { awk '/Requests\/sec/ {print $2}'; }
app_rps="$(wrk -t4 -c64 -d"${seconds}s" -H "Authorization: $token" "$base$list" | rps)"
nginx_rps="$(wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$nginx_port/list.json" | rps)"

# 1,000 keep-alive connections held while the server answers.
ulimit -n 65536 2>/dev/null || true
wrk -t4 -c1000 -d"${seconds}s" -H "Authorization: $token" "$base$list" >"$work/wrk1000.txt" &
wrk1000=$!
sleep "$((seconds / 2))"
loaded_kb="$(rss)"
wait "$wrk1000"
held_rps="$(rps <"$work/wrk1000.txt")"

echo "record list, 64 connections: $app_rps req/s"
echo "nginx static file, 64 connections: $nginx_rps req/s"
python3 -c "print('ratio: %.2f' % ($app_rps / $nginx_rps))"
echo "1000 keep-alive connections: $held_rps req/s"
echo "resident memory: idle $((idle_kb / 1024)) MB, with 1000 connections $((loaded_kb / 1024)) MB"
