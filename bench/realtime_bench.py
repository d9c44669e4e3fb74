#!/usr/bin/env python3
"""Realtime benchmarks against the fixture server. Run on demand, not a test.

  realtime_bench.py [all] [binary]    both of the below in one run
  realtime_bench.py fanout [binary]   reply time of a record create with 0, 100 and 1,000
                                      subscribers of its collection, and the server's CPU time
                                      per subscriber and event (half the subscribers are the
                                      record's owner, whose rule admits it; half are guests)
  realtime_bench.py idle [binary] [n] resident memory of the server holding n (10,000) idle
                                      event streams

The binary defaults to build/tests/framework/fixture_app/framework_fixture_app. The server runs
pinned to the cores of REALTIME_BENCH_CPUS (default 6-7; empty: not pinned), the clients to the
other cores. REALTIME_BENCH_SUBS
lists the subscriber counts of the fan-out run (default 0,100,1000; the per-subscriber CPU needs
the run with 0) and REALTIME_BENCH_CREATES the creates of each (400).
"""
import asyncio
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("TALLOWFEN_BUILD_DIR", os.path.join(ROOT, "build"))
DEFAULT_BINARY = os.path.join(BUILD, "tests/framework/fixture_app/framework_fixture_app")
TICK = os.sysconf("SC_CLK_TCK")
CPUS = os.environ.get("REALTIME_BENCH_CPUS", "6-7")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp()
        self.port = free_port()
        pin = ["taskset", "-c", CPUS] if CPUS else []
        self.proc = subprocess.Popen(
            pin + [binary, "--dir", os.path.join(self.dir, "data"), "serve", "--http",
             f"127.0.0.1:{self.port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])


async def request(port, method, path, body=None, token=None, conn=None):
    """One HTTP/1.1 request; returns (status, json body, connection) and keeps it alive."""
    reader, writer = conn or await asyncio.open_connection("127.0.0.1", port)
    data = json.dumps(body).encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(data)}\r\n"
    if body is not None:
        head += "Content-Type: application/json\r\n"
    if token:
        head += f"Authorization: {token}\r\n"
    writer.write(head.encode() + b"\r\n" + data)
    await writer.drain()
    status = int((await reader.readline()).split()[1])
    length = 0
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    payload = await reader.readexactly(length) if length else b""
    return status, (json.loads(payload) if payload else None), (reader, writer)


async def wait_ready(port):
    for _ in range(200):
        try:
            status, _, (r, w) = await request(port, "GET", "/api/health")
            w.close()
            if status == 200:
                return
        except OSError:
            pass
        await asyncio.sleep(0.05)
    raise SystemExit("realtime_bench: the server did not start")


async def sign_up(port, email):
    creds = {"email": email, "password": "password123", "passwordConfirm": "password123"}
    await request(port, "POST", "/api/collections/users/records", creds)
    _, auth, (r, w) = await request(port, "POST", "/api/collections/users/auth-with-password",
                                    {"identity": email, "password": "password123"})
    w.close()
    return auth["token"], auth["record"]["id"]


class Subscriber:
    """One event stream; counts the record events it receives."""

    def __init__(self):
        self.events = 0
        self.task = None
        self.writer = None

    async def open(self, port, topics, token):
        reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        self.writer.write(b"GET /api/realtime HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Accept: text/event-stream\r\n\r\n")
        await self.writer.drain()
        client_id = None
        while client_id is None:
            line = await reader.readline()
            if not line:
                raise SystemExit("realtime_bench: the event stream closed")
            if line.startswith(b"data:") and b"clientId" in line:
                client_id = json.loads(line[5:])["clientId"]
        if topics:
            status, body, (r, w) = await request(port, "POST", "/api/realtime",
                                                 {"clientId": client_id,
                                                  "subscriptions": topics}, token)
            w.close()
            if status != 204:
                raise SystemExit(f"realtime_bench: subscribing answered {status} {body}")
        self.task = asyncio.ensure_future(self.read(reader))

    async def read(self, reader):
        while True:
            line = await reader.readline()
            if not line:
                return
            if line.startswith(b"event:tags/"):
                self.events += 1

    def close(self):
        if self.task:
            self.task.cancel()
        self.writer.close()


def subscribers_process(port, token, n, conn):
    """Holds n event streams in this process (half as the owner, half as guests) so that reading
    them costs the creating client nothing; answers "count" with the events each half got."""

    async def run():
        subs = []
        for i in range(n):
            s = Subscriber()
            await s.open(port, ["tags/*"], token if i % 2 == 0 else None)
            subs.append(s)
        conn.send("ready")
        loop = asyncio.get_running_loop()
        while True:
            command = await loop.run_in_executor(None, conn.recv)
            if command != "count":
                break
            conn.send((sum(s.events for s in subs[::2]), sum(s.events for s in subs[1::2])))
        for s in subs:
            s.close()

    asyncio.run(run())


def blocking_request(conn, method, path, body, token):
    headers = {"Content-Type": "application/json", "Authorization": token}
    conn.request(method, path, body=json.dumps(body), headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    return reply.status, data


async def fanout(binary):
    import http.client
    import multiprocessing

    server = Server(binary)
    try:
        port = server.port
        await wait_ready(port)
        token, user = await sign_up(port, "fanout@example.com")
        _, note, (r, w) = await request(port, "POST", "/api/collections/notes/records",
                                        {"owner": user, "title": "fan-out"}, token)
        w.close()
        creates = int(os.environ.get("REALTIME_BENCH_CREATES", "400"))
        base_cpu = None
        summary = []
        print(f"load: {os.getloadavg()}")
        counts = [int(v) for v in os.environ.get("REALTIME_BENCH_SUBS", "0,100,1000").split(",")]
        for n in counts:
            parent, child = multiprocessing.Pipe()
            proc = multiprocessing.Process(target=subscribers_process,
                                           args=(port, token, n, child))
            proc.start()
            if parent.recv() != "ready":
                raise SystemExit("realtime_bench: the subscribers did not connect")
            conn = http.client.HTTPConnection("127.0.0.1", port)
            times = []
            cpu0 = cpu_seconds(server.proc.pid)
            for i in range(creates):
                t0 = time.perf_counter()
                status, data = blocking_request(conn, "POST", "/api/collections/tags/records",
                                                {"note": note["id"], "label": f"t{i}"}, token)
                times.append((time.perf_counter() - t0) * 1e3)
                if status != 200:
                    raise SystemExit(f"realtime_bench: create answered {status} {data}")
            want = creates * ((n + 1) // 2)
            deadline = time.time() + 60
            while True:
                parent.send("count")
                owners, guests = parent.recv()
                if owners >= want or time.time() > deadline:
                    break
                time.sleep(0.02)
            cpu = cpu_seconds(server.proc.pid) - cpu0
            if base_cpu is None and n == 0:
                base_cpu = cpu  # the creates themselves: what the fan-out adds is beyond it
            per_sub = ((cpu - base_cpu) / (creates * n) * 1e6) if n and base_cpu is not None else 0.0
            summary.append((n, statistics.median(times), per_sub))
            p99 = sorted(times)[int(len(times) * 0.99)]
            print(f"{n:5d} subscribers: create reply p50 {statistics.median(times):.2f} ms, "
                  f"p99 {p99:.2f} ms, max {max(times):.2f} ms; events: owners {owners} (want {want}), guests "
                  f"{guests} (want 0); server CPU {cpu * 1e3 / creates:.2f} ms per create, "
                  f"{per_sub:.2f} us per subscriber and event")
            conn.close()
            parent.send("stop")
            proc.join()
            time.sleep(0.2)
        print("summary: create reply p50 " +
              ", ".join(f"{p50:.2f} ms at {n}" for n, p50, _ in summary) +
              "; fan-out CPU " +
              ", ".join(f"{us:.2f} us per subscriber at {n}" for n, _, us in summary if n))
    finally:
        server.stop()


async def idle(binary, count):
    server = Server(binary)
    try:
        port = server.port
        await wait_ready(port)
        print(f"load: {os.getloadavg()}")
        before = rss_kb(server.proc.pid)
        subs = []
        for i in range(count):
            s = Subscriber()
            await s.open(port, [], None)
            subs.append(s)
        await asyncio.sleep(1)
        held = rss_kb(server.proc.pid)
        status, _, (r, w) = await request(port, "GET", "/api/health")
        w.close()
        print(f"{count} idle event streams: resident {held / 1024:.1f} MB "
              f"(idle server {before / 1024:.1f} MB, {(held - before) / count:.1f} KiB per "
              f"stream); health answered {status}")
        for s in subs:
            s.close()
    finally:
        server.stop()


def cpu_list(text):
    cpus = set()
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def main():
    # The clients (this process and the subscribers' processes it starts) keep off the server's
    # cores, so that reading a flood of events does not take CPU from the server.
    if CPUS:
        others = set(os.sched_getaffinity(0)) - cpu_list(CPUS)
        if others:
            os.sched_setaffinity(0, others)
    # Both ends hold a descriptor per stream: raise the limit (the server inherits it).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, 65536))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    mode = sys.argv[1] if len(sys.argv) > 1 else "all"
    binary = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else DEFAULT_BINARY
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    if mode not in ("all", "fanout", "idle"):
        raise SystemExit(__doc__)
    if mode in ("all", "idle") and want < count + 100:  # each side holds a descriptor per stream
        raise SystemExit(f"realtime_bench: the descriptor limit {want} is too low")
    if mode in ("all", "fanout"):
        asyncio.run(fanout(binary))
    if mode in ("all", "idle"):
        asyncio.run(idle(binary, count))


if __name__ == "__main__":
    main()
