// The documents of a workspace with their live processing stage, and uploads by picker or by
// dropping files.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  DOCUMENT_LIST_FIELDS, errorText, listAll, listRecords, quote, realtime, uploadRecord, workspaces,
} from "../api/client";
import type { DocumentFileRecord, DocumentRecord, ProcessingTaskRecord, WorkspaceRecord } from "../api/types";
import { Status, type StatusValue } from "../components/Status";
import { formatBytes, formatDate } from "../lib/format";
import { sha256File } from "../lib/sha256";
import { failureOf, isFinal, stageOf, type Stage } from "./processing";

interface Upload {
  key: string;
  name: string;
  size: number;
  sent: number;
  phase: "hashing" | "uploading" | "starting" | "done" | "error";
  message: string;
  // The document the upload made, whose processing the row follows once it is started.
  docId?: string;
}

interface RecordEvent<T> {
  action: "create" | "update" | "delete";
  record: T;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// An upload row's words for its document's stage.
function uploadStage(stage: Stage): string {
  if (stage.kind === "done") return "Processed: ready for search.";
  if (stage.kind === "failed") return `${stage.label}.`;
  if (stage.kind === "pending") return "Uploaded; waiting for processing.";
  return `Processing: ${stage.label.toLowerCase()}…`;
}

export function DocProblem({ doc }: { doc: DocumentRecord }) {
  const f = failureOf(doc);
  return (
    <p class="doc-problem">
      {f.reason}
      {f.settings && <> <a href="/kw/settings/providers">Open Settings → Model providers</a></>}
    </p>
  );
}

export function DocumentList({ workspace, account }: { workspace: WorkspaceRecord; account: string }) {
  const [docs, setDocs] = useState<DocumentRecord[] | null>(null);
  const [tasks, setTasks] = useState<Record<string, ProcessingTaskRecord>>({});
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const docsRef = useRef<DocumentRecord[]>([]);
  docsRef.current = docs ?? [];

  const load = async () => {
    try {
      const list = await listAll<DocumentRecord>("vq_documents", {
        filter: `workspace_id = ${quote(workspace.id)}`, sort: "-created", fields: DOCUMENT_LIST_FIELDS,
      });
      setDocs(list);
      const open = list.filter((d) => !isFinal(d));
      if (open.length) {
        const filter = open.map((d) => `document_id = ${quote(d.id)}`).join(" || ");
        const found = await listAll<ProcessingTaskRecord>("vq_document_processing_tasks", { filter, sort: "created" });
        setTasks((prev) => {
          const next = { ...prev };
          for (const t of found) next[t.document_id] = t;
          return next;
        });
      }
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  useEffect(() => {
    void load();
    const offDocs = realtime.subscribe("vq_documents/*", (data) => {
      const e = data as RecordEvent<DocumentRecord>;
      if (!e?.record || e.record.workspace_id !== workspace.id) return;
      setDocs((prev) => {
        const list = (prev ?? []).filter((d) => d.id !== e.record.id);
        if (e.action === "delete") return list;
        const { text_content: _text, ...shown } = e.record;
        return [shown as DocumentRecord, ...list].sort((a, b) => (b.created ?? "").localeCompare(a.created ?? ""));
      });
    });
    const offTasks = realtime.subscribe("vq_document_processing_tasks/*", (data) => {
      const e = data as RecordEvent<ProcessingTaskRecord>;
      if (!e?.record || e.action === "delete") return;
      setTasks((prev) => ({ ...prev, [e.record.document_id]: e.record }));
    });
    // A slow safety net while something is still being processed: realtime may be unavailable.
    const timer = window.setInterval(() => {
      if (docsRef.current.some((d) => !isFinal(d))) void load();
    }, 4000);
    return () => {
      offDocs();
      offTasks();
      window.clearInterval(timer);
    };
  }, [workspace.id]);

  const patch = (key: string, change: Partial<Upload>) =>
    setUploads((prev) => prev.map((u) => (u.key === key ? { ...u, ...change } : u)));

  const uploadOne = async (file: File, key: string) => {
    try {
      const checksum = await sha256File(file);
      patch(key, { phase: "uploading" });
      const form = new FormData();
      form.set("workspace_id", workspace.id);
      form.set("account", account);
      form.set("original_filename", file.name);
      form.set("binary_checksum", checksum);
      form.set("size", String(file.size));
      form.set("mimetype", file.type || "application/octet-stream");
      form.set("file_data", file, file.name);
      const rec = await uploadRecord<DocumentFileRecord>("vq_document_files", form, (sent) => patch(key, { sent }));
      patch(key, { phase: "starting", sent: file.size });
      let doc: DocumentRecord | undefined;
      for (let i = 0; i < 10 && !doc; i++) {
        const found = await listRecords<DocumentRecord>("vq_documents", {
          filter: `document_file_id = ${quote(rec.id)}`, perPage: 1, fields: DOCUMENT_LIST_FIELDS,
        });
        doc = found.items[0];
        if (!doc) await sleep(300);
      }
      if (!doc) throw new Error("The upload is stored, but its document did not appear.");
      setDocs((prev) => [doc as DocumentRecord, ...(prev ?? []).filter((d) => d.id !== doc?.id)]);
      patch(key, { docId: doc.id });
      await sleep(1000);
      await workspaces.startProcessing(workspace.id, doc.id);
      patch(key, { phase: "done", message: "Uploaded; processing started." });
      void load();
    } catch (err) {
      patch(key, { phase: "error", message: errorText(err) });
    }
  };

  const addFiles = (files: FileList | File[] | null) => {
    const list = files ? Array.from(files) : [];
    if (!list.length) return;
    const fresh = list.map((f, i) => ({
      key: `${Date.now()}-${i}-${f.name}`, name: f.name, size: f.size, sent: 0, phase: "hashing" as const, message: "",
    }));
    setUploads((prev) => [...fresh, ...prev.filter((u) => u.phase !== "done")]);
    void (async () => {
      for (let i = 0; i < list.length; i++) await uploadOne(list[i] as File, (fresh[i] as Upload).key);
    })();
  };

  const reprocessAll = async () => {
    try {
      const r = await workspaces.reprocess(workspace.id, false);
      setStatus({ kind: "ok", text: r.message || "Reprocessing started." });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  return (
    <section aria-labelledby="docs-title">
      <div class="section-head">
        <h2 id="docs-title">Documents</h2>
        <button type="button" class="secondary" onClick={() => void reprocessAll()}>Reprocess all</button>
      </div>
      <div class={`dropzone${dragOver ? " over" : ""}`}
        onDragOver={(e) => {
          if (!e.dataTransfer?.types.includes("Files")) return;
          e.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setDragOver(false);
          addFiles(e.dataTransfer?.files ?? null);
        }}>
        <p>Drop files here, or</p>
        <button type="button" onClick={() => picker.current?.click()}>Choose files</button>
        <input ref={picker} type="file" multiple class="visually-hidden" aria-label="Files to upload" tabIndex={-1}
          onChange={(e) => {
            addFiles(e.currentTarget.files);
            e.currentTarget.value = "";
          }} />
      </div>
      {uploads.length > 0 && (
        <ul class="uploads" aria-label="Uploads">
          {uploads.map((u) => {
            const doc = u.docId ? docs?.find((d) => d.id === u.docId) : undefined;
            const live = doc && u.phase === "done" ? { doc, stage: stageOf(doc, tasks[doc.id]) } : null;
            return (
            <li key={u.key} class={`upload ${live?.stage.kind === "failed" ? "failed" : u.phase}`} data-upload={u.name}
              data-status={live ? live.stage.kind : u.phase}>
              <span class="name">{u.name}</span>
              <progress max={u.size || 1} value={u.sent} aria-label={`Upload of ${u.name}`} />
              <span class="muted">
                {u.phase === "hashing" ? "Preparing…"
                  : u.phase === "uploading" ? `${formatBytes(u.sent)} of ${formatBytes(u.size)}`
                    : u.phase === "starting" ? "Starting processing…"
                      : u.phase === "error" || !live ? u.message : uploadStage(live.stage)}
              </span>
              {live?.doc.status === "failed" && <p class="doc-problem">{failureOf(live.doc).reason}</p>}
            </li>
          );
          })}
        </ul>
      )}
      <Status value={status} />
      {docs === null ? <p class="muted">Loading documents…</p> : docs.length === 0 ? (
        <p class="muted">No documents yet.</p>
      ) : (
        <table class="docs">
          <caption class="visually-hidden">Documents of {workspace.name}</caption>
          <thead><tr><th scope="col">Name</th><th scope="col">Status</th><th scope="col" class="doc-added">Added</th></tr></thead>
          <tbody>
            {docs.map((d) => {
              const stage = stageOf(d, tasks[d.id]);
              return (
                <tr key={d.id} data-doc={d.name}>
                  <td><a href={`/kw/w/${workspace.id}/d/${d.id}`}>{d.title || d.name}</a></td>
                  <td>
                    <span class={`badge ${stage.kind}`} data-status={stage.label.toLowerCase()}>{stage.label}</span>
                    {d.status === "failed" && <DocProblem doc={d} />}
                  </td>
                  <td class="muted doc-added">{formatDate(d.created)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}
