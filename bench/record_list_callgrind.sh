#!/usr/bin/env bash
# Instructions the server executes per record list request (perPage 20, a list rule with a
# relation path), counted by callgrind over a fixed number of keep-alive requests; with
# CREATES=1, per record create (the request of create_bench.sh, whose create rule follows a
# relation). Unlike the requests per second of record_list_bench.sh and create_bench.sh the
# count hardly depends on what else the machine runs. KEEP_PROFILE=<file> keeps the profile
# (for callgrind_annotate); WARMUP=<n> warms up with n requests (300). Also prints the calls to
# malloc per request. Run on demand, not a test:
#   [CREATES=1] [KEEP_PROFILE=<file>] [WARMUP=<n>] bench/record_list_callgrind.sh [requests] [binary]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TALLOWFEN_BUILD_DIR:-$root/build}"
requests="${1:-2000}"
binary="${2:-}"

for tool in valgrind curl python3; do
  if ! command -v "$tool" >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind curl \
      python3 >/dev/null
    break
  fi
done
if [ -z "$binary" ]; then
  "$root/scripts/build" --target framework_fixture_app >/dev/null
  binary="$build/tests/framework/fixture_app/framework_fixture_app"
fi

work="$(mktemp -d)"
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${KEEP_PROFILE:-}" ] && [ -s "$work/cg.out.1" ]; then cp "$work/cg.out.1" "$KEEP_PROFILE"; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$binary" --dir "$work/data" serve --http "127.0.0.1:$port" >"$work/app.log" 2>&1 &
app_pid=$!
base="http://127.0.0.1:$port"
. "$root/bench/record_list_fixture.sh"
record_list_fixture 600

# Keep-alive requests from one client; the first ones warm the caches uncounted.
fetch() {
  python3 - "$port" "$token" "$1" "${CREATES:-}" <<'PY'
import http.client, json, sys
port, token, n, creates = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
c = http.client.HTTPConnection("127.0.0.1", port)
c.request("GET", "/api/collections/notes/records?perPage=1", headers={"Authorization": token})
note = json.loads(c.getresponse().read())["items"][0]["id"]
body = json.dumps({"note": note, "label": "created by the bench"})
for _ in range(n):
    if creates:
        c.request("POST", "/api/collections/tags/records", body=body,
                  headers={"Authorization": token, "Content-Type": "application/json"})
    else:
        c.request("GET", "/api/collections/tags/records?perPage=20", headers={"Authorization": token})
    r = c.getresponse()
    r.read()
    assert r.status == 200, r.status
PY
}
fetch "${WARMUP:-300}"
# The log store's writer writes what the warm-up logged (a flush interval), preparing its inserts.
sleep 1.5
callgrind_control -i on "$app_pid" >/dev/null 2>&1
fetch "$requests"
# And writes what the counted requests logged, inside the count.
sleep 1.5
callgrind_control -i off "$app_pid" >/dev/null 2>&1
callgrind_control -d "$app_pid" >/dev/null 2>&1
for _ in $(seq 100); do [ -s "$work/cg.out.1" ] && break; sleep 0.1; done
total="$(callgrind_annotate "$work/cg.out.1" 2>/dev/null | awk '/PROGRAM TOTALS/ && !done {gsub(",", "", $1); print $1; done = 1}')"
# The calls into malloc: the callers' call counts in the block that ends at malloc's own line.
mallocs="$(callgrind_annotate --tree=caller "$work/cg.out.1" 2>/dev/null | python3 -c '
import re, sys
block, calls = [], None
for line in sys.stdin:  # (read to the end: the annotator must not see a closed pipe)
    if calls is None and re.search(r"\*\s+\S*malloc\.c:malloc ", line):
        calls = sum(int(c.replace(",", "")) for l in block for c in re.findall(r"\(([0-9,]+)x\)", l))
    block = [] if not line.strip() else block + [line]
print(calls or 0)
')"
echo "record $([ "${CREATES:-}" = 1 ] && echo create || echo list): $((total / requests)) instructions per request ($requests requests), $(python3 -c "print(round(${mallocs:-0} / $requests, 1))") malloc calls per request"
