// One document: its text rendered, a text editor (for documents written here: an uploaded file's
// text is its conversion, made again by every processing), the original file's download and
// reprocess.
import { useEffect, useState } from "preact/hooks";
import { deleteRecord, errorText, getRecord, realtime, updateRecord, workspaces } from "../api/client";
import type { DocumentRecord, WorkspaceRecord } from "../api/types";
import { Status, type StatusValue } from "../components/Status";
import { formatDate } from "../lib/format";
import { navigate } from "../lib/router";
import { DocProblem } from "./DocumentList";
import { DocumentText } from "./DocumentText";
import { stageOf } from "./processing";
import { Breadcrumbs } from "./WorkspacesPage";

interface Props {
  workspace: WorkspaceRecord;
  trail: WorkspaceRecord[];
  documentId: string;
}

// The chunk a search hit links to ("?chunk=N"), or null.
function citedChunk(): number | null {
  const v = new URLSearchParams(window.location.search).get("chunk");
  return v !== null && /^\d+$/.test(v) ? Number(v) : null;
}

export function DocumentView({ workspace, trail, documentId }: Props) {
  const [doc, setDoc] = useState<DocumentRecord | null>(null);
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [status, setStatus] = useState<StatusValue | null>(null);

  useEffect(() => {
    getRecord<DocumentRecord>("vq_documents", documentId).then(setDoc,
      (err) => setStatus({ kind: "error", text: errorText(err) }));
    return realtime.subscribe(`vq_documents/${documentId}`, (data) => {
      const e = data as { action: string; record: DocumentRecord };
      if (e?.action === "update" && e.record) setDoc((prev) => (prev && !editing ? e.record : prev));
    });
  }, [documentId]);

  if (!doc) {
    return (
      <>
        <Breadcrumbs trail={trail} current="Document" />
        <Status value={status ?? { kind: "info", text: "Loading the document…" }} />
      </>
    );
  }

  const save = async (e: Event) => {
    e.preventDefault();
    try {
      const updated = await updateRecord<DocumentRecord>("vq_documents", doc.id, { text_content: text });
      setDoc(updated);
      setEditing(false);
      setStatus({ kind: "ok", text: "Saved. The document is processed again after a few idle minutes." });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const download = async () => {
    try {
      const blob = await workspaces.download(workspace.id, doc.id);
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = doc.name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const uploaded = !!doc.document_file_id;
  const reprocess = async () => {
    try {
      await workspaces.startProcessing(workspace.id, doc.id);
      setStatus({
        kind: "ok",
        text: uploaded ? "Processing started: the uploaded file is converted again."
          : "Processing started from the text shown here.",
      });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const remove = async () => {
    if (!window.confirm(`Delete "${doc.name}"?`)) return;
    try {
      await deleteRecord("vq_documents", doc.id);
      navigate(`/kw/w/${workspace.id}`);
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const stage = stageOf(doc, undefined);
  return (
    <article>
      <Breadcrumbs trail={trail} current={doc.title || doc.name} />
      <h1>{doc.title || doc.name}</h1>
      <p class="muted">
        <span class={`badge ${stage.kind}`}>{stage.label}</span> · added {formatDate(doc.created)}
        {doc.last_processed ? ` · processed ${formatDate(doc.last_processed)}` : ""}
      </p>
      {doc.status === "failed" && <DocProblem doc={doc} />}
      <div class="toolbar">
        {!editing && !uploaded && <button type="button" onClick={() => { setText(doc.text_content ?? ""); setEditing(true); }}>Edit text</button>}
        {uploaded && <button type="button" class="secondary" onClick={() => void download()}>Download original</button>}
        <button type="button" class="secondary" onClick={() => void reprocess()}
          title={uploaded ? "Converts the uploaded file again" : "Processes the text shown here"}>Reprocess</button>
        <button type="button" class="danger" onClick={() => void remove()}>Delete</button>
      </div>
      {uploaded && (
        <p class="muted">
          This text is converted from the uploaded file, again at every processing. To change it, change the file
          and upload it again.
        </p>
      )}
      <Status value={status} />
      {editing ? (
        <form onSubmit={save} class="editor">
          <label for="doc-text">Text (Markdown)</label>
          <textarea id="doc-text" rows={24} value={text} onInput={(e) => setText(e.currentTarget.value)} />
          <div class="toolbar">
            <button type="submit">Save</button>
            <button type="button" class="secondary" onClick={() => setEditing(false)}>Cancel</button>
          </div>
        </form>
      ) : doc.text_content ? (
        <DocumentText doc={doc} chunkIndex={citedChunk()} />
      ) : (
        <p class="muted">No text yet: it appears once the document has been extracted.</p>
      )}
    </article>
  );
}
