#!/usr/bin/env python3
"""Documents nobody here wrote, through a server started the README's way (scripts/run).

Run on demand, after a build (scripts/build), from anywhere:

  bench/real_documents.py [--build DIR] [--run-dir DIR] [--port N] [--importer-port N]

What it does:
  1. Takes real files of this Debian machine: a PDF of several pages and an HTML page from
     /usr/share/doc, the Apache licence of /usr/share/common-licenses and a package README (text
     files without an extension), a CSV of the installed packages (dpkg-query), and a DOCX with
     headings and a table that pandoc writes from a Markdown document of /usr/share/doc. Then
     three hostile ones: a text file named .pdf, the PDF encrypted with a user password (qpdf),
     and an archive that unpacks to 1 GB named .docx (a zip bomb).
  2. Writes a state directory as scripts/run would (config.yaml from config.example.yaml, with
     the intervals it ships) with these changes only: the two ports, and the language-model
     section pointed at the repository's fake OpenAI-compatible server (tests/fakes; 768-wide
     embeddings, its key in config.overlay.yaml), since this machine runs no model server.
  3. Starts `scripts/run` there (TALLOWFEN_RUN_SKIP_BUILD=1: the binaries as built), which starts
     the conversion stand-in and the server; makes the first user with the setup key, a
     workspace, uploads every file as the web app does and starts its processing.
  4. Checks: every real document reaches "processed" and a keyword search finds a sentence from
     inside it (and the DOCX's and the PDF's text keep their headings, the DOCX's its table);
     every hostile file (uploaded once the real ones have ended) ends "failed" within 30 s with
     its reason in the document's processing_error. Prints the seconds from the start of each
     document's processing to its end.

Needs: pandoc and qpdf (Debian packages), the files named below, and free ports (the defaults
pick free ones). Exit code 0 when every check holds. The state directory (default a temporary
one, kept with --run-dir) holds .run/ with the logs of the server and the stand-in.
"""
import argparse
import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API = "/api/tallowfen/v1"
FAKE_KEY = "sk-real-documents"
PASSWORD = "real-documents-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def squeeze(text):
    """Text with every run of white space as one blank, for comparing across line breaks."""
    return re.sub(r"\s+", " ", text).strip()


class Http:
    def __init__(self, base):
        self.base = base
        self.token = ""

    def call(self, method, path, body=None, headers=None, raw=None):
        data, hdrs = None, dict(headers or {})
        if raw is not None:
            data = raw
        elif body is not None:
            data = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        if self.token:
            hdrs.setdefault("Authorization", self.token)
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=hdrs)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                text = r.read().decode()
                return r.status, (json.loads(text) if text else None)
        except urllib.error.HTTPError as e:
            text = e.read().decode()
            try:
                return e.code, json.loads(text)
            except ValueError:
                return e.code, text

    def upload(self, workspace, account, name, data):
        boundary = uuid.uuid4().hex
        fields = {
            "workspace_id": workspace,
            "account": account,
            "original_filename": name,
            "size": str(len(data)),
            "binary_checksum": uuid.uuid4().hex + uuid.uuid4().hex,
        }
        parts = []
        for k, v in fields.items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n'
                         f"{v}\r\n".encode())
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file_data"; '
                     f'filename="{name}"\r\nContent-Type: application/octet-stream\r\n\r\n'.encode())
        parts.append(data)
        parts.append(f"\r\n--{boundary}--\r\n".encode())
        return self.call("POST", "/api/collections/vq_document_files/records", raw=b"".join(parts),
                         headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})


def need_file(path):
    if not os.path.isfile(path):
        sys.exit(f"real_documents: {path} is not on this machine (its Debian package is missing)")
    return path


def make_documents(work):
    """The documents: (upload name, bytes, how to check it)."""
    docs = []
    def read(path):
        with open(need_file(path), "rb") as f:
            return f.read()

    # Page 9 of 17.
    docs.append(dict(name="shared-mime-info-spec.pdf",
                     data=read("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"),
                     query="priority entries come first",
                     sentence="Higher priority entries come first.",
                     headings=["The magic files", "Security implications"]))
    docs.append(dict(name="users-and-groups.html",
                     data=read("/usr/share/doc/base-passwd/users-and-groups.html"),
                     query="games sgid high score files",
                     sentence="Many games are sgid to games so they can write their high "
                              "score files."))
    docs.append(dict(name="Apache-2.0", data=read("/usr/share/common-licenses/Apache-2.0"),
                     query="Contributor hereby grants perpetual worldwide",
                     sentence="each Contributor hereby grants to You a perpetual, worldwide, "
                              "non-exclusive, no-charge, royalty-free, irrevocable"))
    docs.append(dict(name="README", data=read("/usr/share/doc/base-passwd/README"),
                     query="Debian reserves range future",
                     sentence="The reason for not allowing other entries is that Debian "
                              "reserves that range for future use."))

    # A CSV of the installed packages, as a user might export one.
    rows = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package},${Version},${Architecture},${Installed-Size}\n"],
        check=True, capture_output=True, text=True).stdout.splitlines()
    rows = sorted(r for r in rows if r.count(",") == 3)
    csv = "package,version,architecture,installed_size_kb\n" + "\n".join(rows) + "\n"
    qpdf_row = next(r for r in rows if r.startswith("qpdf,")).split(",")
    docs.append(dict(name="packages.csv", data=csv.encode(), query="qpdf",
                     row=qpdf_row))

    # A DOCX with headings and a table, written by pandoc from systemd's notes on UIDs.
    md = need_file("/usr/share/doc/systemd/UIDS-GIDS.md.gz")
    with gzip.open(md, "rb") as f:
        markdown = f.read()
    docx_path = os.path.join(work, "uids-gids.docx")
    subprocess.run(["pandoc", "-f", "gfm", "-o", docx_path], input=markdown, check=True)
    with open(docx_path, "rb") as f:
        docs.append(dict(name="uids-gids.docx", data=f.read(),
                         query="four UIDs special Linux",
                         sentence="However, four UIDs are special on Linux:",
                         headings=["Special Linux UIDs", "Summary"],
                         table_cells=["Dynamic service users", "nss-systemd"]))

    # The hostile ones.
    hostile = []
    with open(licence, "rb") as f:
        hostile.append(dict(name="invoice.pdf", data=f.read(), reason="is not a PDF file"))
    locked = os.path.join(work, "locked.pdf")
    subprocess.run(["qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", pdf, locked],
                   check=True)
    with open(locked, "rb") as f:
        hostile.append(dict(name="locked.pdf", data=f.read(), reason="password-protected"))
    bomb = os.path.join(work, "bomb.docx")
    if not os.path.exists(bomb):
        with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("[Content_Types].xml",
                       '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                       'package/2006/content-types"/>')
            with z.open("word/document.xml", "w", force_zip64=True) as member:
                block = b"<w:p><w:r><w:t>" + b"a" * (1 << 20) + b"</w:t></w:r></w:p>"
                for _ in range(1024):
                    member.write(block)
    with open(bomb, "rb") as f:
        hostile.append(dict(name="bomb.docx", data=f.read(), reason="zip bomb"))
    return docs, hostile


def write_state(run_dir, port, importer_port, llm_url):
    os.makedirs(run_dir, exist_ok=True)
    with open(os.path.join(ROOT, "config.example.yaml")) as f:
        config = f.read()
    config = config.replace("127.0.0.1:8090", f"127.0.0.1:{port}")
    config = config.replace("127.0.0.1:8491", f"127.0.0.1:{importer_port}")
    config, n = re.subn(r'(?m)^llm:\n(  .*\n)+',
                        'llm:\n  provider: "openai"\n'
                        f'  url: "{llm_url}"\n'
                        '  model: "gpt-test"\n'
                        '  embedding_model: "text-embedding-test"\n'
                        '  chat_title_generator_model: "gpt-test"\n', config)
    if n != 1:
        sys.exit("real_documents: config.example.yaml has no llm section to point at the fake")
    with open(os.path.join(run_dir, "config.yaml"), "w") as f:
        f.write(config)
    with open(os.path.join(run_dir, "config.overlay.yaml"), "w") as f:
        f.write(f'llm:\n  api_key: "{FAKE_KEY}"\n')
    os.chmod(os.path.join(run_dir, "config.overlay.yaml"), 0o600)


def wait_for(what, probe, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(step)
    return probe()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.environ.get("TALLOWFEN_BUILD_DIR",
                                                     os.path.join(ROOT, "build")))
    p.add_argument("--run-dir", default="")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--importer-port", type=int, default=0)
    args = p.parse_args()
    for tool in ("pandoc", "qpdf", "dpkg-query"):
        if not shutil.which(tool):
            sys.exit(f"real_documents: {tool} is needed (apt-get install {tool})")
    fake_bin = os.path.join(args.build, "tests/fakes/openai-fake-server")
    for b in ("tallowfen", "convert-standin", "tests/fakes/openai-fake-server"):
        if not os.access(os.path.join(args.build, b), os.X_OK):
            sys.exit(f"real_documents: {args.build}/{b} is not built (scripts/build)")

    keep = bool(args.run_dir)
    run_dir = args.run_dir or tempfile.mkdtemp(prefix="real-documents-")
    if os.path.exists(os.path.join(run_dir, ".run", "data")):
        sys.exit(f"real_documents: {run_dir} holds an earlier run's data; give another --run-dir")
    os.makedirs(os.path.join(run_dir, "docs"), exist_ok=True)
    port = args.port or free_port()
    importer_port = args.importer_port or free_port()

    started = []
    failures = []

    def stop_all():
        for proc in reversed(started):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()

    try:
        t0 = time.monotonic()
        docs, hostile = make_documents(os.path.join(run_dir, "docs"))
        print(f"documents ready in {time.monotonic() - t0:.1f} s")

        fake = subprocess.Popen([fake_bin, "--key", FAKE_KEY, "--dimensions", "768"],
                                stdout=subprocess.PIPE, text=True, start_new_session=True)
        started.append(fake)
        line = fake.stdout.readline()
        m = re.match(r"listening on (\S+)", line)
        if not m:
            sys.exit(f"real_documents: the fake model server did not start: {line!r}")
        write_state(run_dir, port, importer_port, m.group(1))

        env = dict(os.environ, TALLOWFEN_RUN_DIR=run_dir, TALLOWFEN_RUN_SKIP_BUILD="1",
                   TALLOWFEN_BUILD_DIR=args.build)
        out = open(os.path.join(run_dir, "scripts-run.out"), "w")
        err = open(os.path.join(run_dir, "scripts-run.err"), "w")
        t0 = time.monotonic()
        server = subprocess.Popen([os.path.join(ROOT, "scripts/run")], env=env, stdout=out,
                                  stderr=err, start_new_session=True)
        started.append(server)

        def banner_key():
            if server.poll() is not None:
                sys.exit("real_documents: scripts/run ended:\n" +
                         open(os.path.join(run_dir, "scripts-run.err")).read()[-3000:])
            text = open(os.path.join(run_dir, "scripts-run.out")).read()
            m = re.search(r"║\s+([0-9a-f]{32})\s+║[\s\S]*╝", text)
            return m.group(1) if m else None

        key = wait_for("the setup key", banner_key, 120)
        if not key:
            sys.exit("real_documents: no setup key from scripts/run")
        print(f"scripts/run serving on 127.0.0.1:{port} after {time.monotonic() - t0:.1f} s")

        http = Http(f"http://127.0.0.1:{port}")
        st, body = http.call("POST", API + "/system/initialize",
                             {"email": "reader@example.com", "password": PASSWORD},
                             headers={"X-Setup-Key": key})
        if st != 200:
            sys.exit(f"real_documents: initialise answered {st}: {body}")
        st, body = http.call("POST", "/api/collections/users/auth-with-password",
                             {"identity": "reader@example.com", "password": PASSWORD})
        if st != 200:
            sys.exit(f"real_documents: sign-in answered {st}: {body}")
        http.token = body["token"]
        account = body["record"]["account"]
        st, ws = http.call("POST", "/api/collections/vq_workspaces/records",
                           {"name": "Debian documents", "account": account})
        if st != 200:
            sys.exit(f"real_documents: workspace answered {st}: {ws}")
        ws = ws["id"]

        def submit(d):
            st, up = http.upload(ws, account, d["name"], d["data"])
            if st != 200:
                failures.append(f"{d['name']}: upload answered {st}: {str(up)[:300]}")
                return
            flt = urllib.parse.quote(f"document_file_id = '{up['id']}'")
            _, found = http.call("GET", f"/api/collections/vq_documents/records?filter={flt}")
            d["id"] = found["items"][0]["id"]
            st, body = http.call(
                "POST", f"{API}/workspaces/{ws}/documents/{d['id']}/start-processing", {})
            if st != 200:
                failures.append(f"{d['name']}: start-processing answered {st}: {body}")
                return
            d["started"] = time.monotonic()

        # The real documents together, then the hostile ones together, so that the time a
        # hostile file takes to fail is its own and not the queue's.
        for group in (docs, hostile):
            for d in group:
                submit(d)
            pending = [d for d in group if "started" in d]
            deadline = time.monotonic() + 300
            while pending and time.monotonic() < deadline:
                for d in list(pending):
                    _, rec = http.call("GET", f"/api/collections/vq_documents/records/{d['id']}")
                    if rec.get("status") in ("processed", "failed"):
                        d["ended"] = time.monotonic() - d["started"]
                        d["record"] = rec
                        pending.remove(d)
                time.sleep(0.2)
            for d in pending:
                failures.append(f"{d['name']}: not ended after 300 s")

        print(f"\n{'document':28} {'bytes':>10} {'status':10} {'seconds':>8}  check")
        for d in docs:
            rec = d.get("record")
            if not rec:
                continue
            notes = []
            if rec["status"] != "processed":
                failures.append(f"{d['name']}: {rec['status']}: {rec.get('processing_error')}")
                notes.append(rec.get("processing_error", ""))
            else:
                text = rec.get("text_content", "")
                for h in d.get("headings", []):
                    if not re.search(r"(?m)^#+ .*" + re.escape(h), text):
                        failures.append(f"{d['name']}: no heading {h!r} in its text")
                for cell in d.get("table_cells", []):
                    if not re.search(r"(?m)^\|.*" + re.escape(cell) + r".*\|$", text):
                        failures.append(f"{d['name']}: no table row with {cell!r} in its text")
                t_search = time.monotonic()
                st, res = http.call("POST", API + "/search",
                                    {"query": d["query"], "search_type": "keyword",
                                     "workspace_ids": [ws]})
                t_search = time.monotonic() - t_search
                hits = [h for h in (res or {}).get("results", [])
                        if h.get("document_id") == d["id"]] if st == 200 else []
                found = False
                for h in hits:
                    content = squeeze(h.get("content", ""))
                    if "sentence" in d:
                        found = found or squeeze(d["sentence"]) in content
                    else:  # a CSV row: its cells on one line of the content
                        found = found or any(all(c in ln for c in d["row"])
                                             for ln in h.get("content", "").splitlines())
                if not found:
                    failures.append(f"{d['name']}: keyword search {d['query']!r} answered {st} "
                                    f"without the sentence ({len(hits)} hits of the document)")
                notes.append(f"search {d['query']!r}: {'found' if found else 'NOT FOUND'} "
                             f"({t_search * 1000:.0f} ms)")
            print(f"{d['name']:28} {len(d['data']):>10} {rec['status']:10} {d['ended']:>8.1f}  "
                  + "; ".join(notes))
        for d in hostile:
            rec = d.get("record")
            if not rec:
                continue
            reason = rec.get("processing_error", "")
            if rec["status"] != "failed":
                failures.append(f"{d['name']}: {rec['status']}, not failed")
            elif d["reason"] not in reason:
                failures.append(f"{d['name']}: reason {reason!r} lacks {d['reason']!r}")
            if d["ended"] > 30:
                failures.append(f"{d['name']}: failed only after {d['ended']:.1f} s")
            print(f"{d['name']:28} {len(d['data']):>10} {rec['status']:10} {d['ended']:>8.1f}  "
                  f"processing_error: {reason}")
    finally:
        stop_all()

    print()
    if failures:
        for f in failures:
            print("FAIL:", f)
        print(f"state kept in {run_dir}")
        return 1
    print("all checks hold" + (f"; state in {run_dir}" if keep else ""))
    if not keep:
        shutil.rmtree(run_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
