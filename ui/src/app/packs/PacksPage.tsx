// Packs: compose one from the account's agents, documents and workflows, preview the ids its
// items mention, export and download the archive; upload an archive, validate it, import it and
// install its items with a report per item.
import { useEffect, useState } from "preact/hooks";
import {
  createRecord, deleteRecord, DOCUMENT_LIST_FIELDS, errorText, listAll, packs, saveFile, type AuthState,
} from "../../api/client";
import type {
  AgentRecord, DocumentRecord, InstallReply, PackItemKind, PackRecord, PreviewCompositionReply,
  ValidateArchiveReply, WorkflowDefinitionRecord,
} from "../../api/types";
import { Field, Select } from "../../components/Field";
import { Status, type StatusValue } from "../../components/Status";
import { FieldError, useSubmit } from "../../components/useSubmit";
import { formatDate } from "../../lib/format";
import { useWorkspaceOptions } from "../useWorkspaceOptions";
import { compose, offeredDocuments, type Picked } from "./composition";

const KIND_LABEL: Record<string, string> = { agent: "Agent", document: "Document", workflow: "Workflow" };
const RESULT_LABEL: Record<string, string> = { success: "Installed", failed: "Failed", skipped: "Skipped" };

// The server's reason as a sentence: "operation failed" → "Operation failed."
const sentence = (text: string) => {
  const t = text.trim();
  return t ? `${t[0]?.toUpperCase()}${t.slice(1)}${/[.!?]$/.test(t) ? "" : "."}` : "";
};

// What an installation's report comes to: a success, a partial one, or a failure.
export function installOutcome(r: InstallReply): { kind: "ok" | "error"; text: string } {
  const ok = r.items.filter((i) => i.status === "success").length;
  const failed = r.items.filter((i) => i.status === "failed").length;
  if (!failed) return { kind: "ok", text: ok ? "Pack installed." : "Nothing in this pack could be installed." };
  if (r.message) return { kind: "error", text: r.message };
  const items = `${failed} item${failed > 1 ? "s" : ""}`;
  if (!ok) {
    return { kind: "error", text: `Nothing was installed: ${items} failed (the reasons are in the report). ` +
      "Mend the cause, or type a name prefix when names collide, and install again." };
  }
  return { kind: "error", text: `Installed ${ok} of ${ok + failed} items; ${items} failed (the reasons are in the report). ` +
    "What was installed stays and the pack cannot be installed a second time; add the missing items by hand." };
}

export function PacksPage({ user }: { user: AuthState }) {
  const [list, setList] = useState<PackRecord[] | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const [installing, setInstalling] = useState<string>("");
  const load = () => listAll<PackRecord>("packs", { sort: "-created" })
    .then(setList, (err) => { setList([]); setStatus({ kind: "error", text: errorText(err) }); });
  useEffect(() => void load(), []);

  const act = async (what: string, fn: () => Promise<string | void>) => {
    setStatus({ kind: "info", text: `${what}…` });
    try {
      const done = await fn();
      setStatus(done ? { kind: "ok", text: done } : null);
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };
  const exportPack = (p: PackRecord) => act("Exporting", async () => {
    const file = await packs.export(p.id);
    saveFile(file.blob, file.name);
    await load();
    return `Exported ${file.name}.`;
  });
  const download = (p: PackRecord) => act("Downloading", async () => {
    const file = await packs.download(p.id);
    saveFile(file.blob, file.name);
  });
  const remove = (p: PackRecord) => {
    if (!window.confirm(`Delete the pack "${p.title}"? What it installed stays.`)) return;
    void act("Deleting", async () => {
      await deleteRecord("packs", p.id);
      if (installing === p.id) setInstalling("");
      await load();
      return "Pack deleted.";
    });
  };

  return (
    <section aria-labelledby="packs-title">
      <h1 id="packs-title">Packs</h1>
      <p class="muted">A pack carries agents, documents and workflows from one account to another.</p>
      <Status value={status} />
      <section aria-labelledby="pack-list-title">
        <h2 id="pack-list-title">Your packs</h2>
        {list === null ? <p class="muted">Loading…</p> : list.length === 0 ? <p class="muted">No packs yet.</p> : (
          <ul class="cards">
            {list.map((p) => (
              <li key={p.id} class="card" data-pack={p.slug}>
                <h3>{p.title} <span class="badge">{p.status || "draft"}</span></h3>
                {p.short_description && <p>{p.short_description}</p>}
                <p class="muted">
                  {(p.composition?.items?.length ?? 0) > 0 && `${p.composition?.items?.length} items · `}
                  {p.attribution_note}
                  {p.installed_at && ` · installed ${formatDate(p.installed_at)}`}
                </p>
                <div class="toolbar">
                  {p.status !== "imported" && (p.composition?.items?.length ?? 0) > 0 &&
                    <button type="button" onClick={() => void exportPack(p)}>Export {p.title}</button>}
                  {p.file && <button type="button" class="secondary" onClick={() => void download(p)}>Download {p.title}</button>}
                  {p.file && p.status === "imported" && !p.installed_at &&
                    <button type="button" class="secondary" onClick={() => setInstalling(p.id)}>Install {p.title}</button>}
                  <button type="button" class="danger" onClick={() => remove(p)}>Delete {p.title}</button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>
      {installing && <InstallPanel key={installing} packId={installing} onDone={() => void load()} onClose={() => setInstalling("")} />}
      <ComposeForm user={user} onSaved={() => void load()} />
      <UploadForm onImported={(id) => { void load(); setInstalling(id); }} />
    </section>
  );
}

function ComposeForm({ user, onSaved }: { user: AuthState; onSaved: () => void }) {
  const [title, setTitle] = useState("");
  const [summary, setSummary] = useState("");
  // Each kind's records, null while they load; documents that are not processed are not offered
  // (a pack carries a document's text, which a failed or unfinished one does not have).
  const [records, setRecords] = useState<Record<PackItemKind, Picked[] | null>>({ agent: null, document: null, workflow: null });
  const [unprocessed, setUnprocessed] = useState<string[]>([]);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [preview, setPreview] = useState<PreviewCompositionReply | null>(null);
  const form = useSubmit();
  useEffect(() => {
    const put = (kind: PackItemKind, list: Picked[]) => setRecords((r) => ({ ...r, [kind]: list }));
    listAll<AgentRecord>("agents", { sort: "name" }).then((l) => put("agent", l.map((a) => ({ kind: "agent", id: a.id, name: a.name }))), () => put("agent", []));
    listAll<DocumentRecord>("vq_documents", { sort: "name", fields: DOCUMENT_LIST_FIELDS })
      .then((l) => {
        const { offered, left } = offeredDocuments(l);
        setUnprocessed(left);
        put("document", offered);
      }, () => put("document", []));
    listAll<WorkflowDefinitionRecord>("wf_workflow_definitions", { sort: "name" })
      .then((l) => put("workflow", l.map((w) => ({ kind: "workflow", id: w.id, name: w.name }))), () => put("workflow", []));
  }, []);
  const picked = (["agent", "document", "workflow"] as PackItemKind[]).flatMap((k) => (records[k] ?? []).filter((p) => chosen.has(p.id)));
  const toggle = (id: string, on: boolean) => {
    setPreview(null);
    setChosen((c) => {
      const n = new Set(c);
      if (on) n.add(id);
      else n.delete(id);
      return n;
    });
  };
  const runPreview = async () => {
    if (!picked.length) throw new Error("Pick at least one agent, document or workflow.");
    const reply = await packs.previewComposition(compose(picked));
    setPreview(reply);
    return reply;
  };
  const save = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      if (!title.trim()) throw new Error("Give the pack a title.");
      const reply = preview ?? await runPreview();
      const items = compose(picked, reply.occurrences);
      await createRecord<PackRecord>("packs", {
        title: title.trim(), short_description: summary.trim(), account: user.record.account, composition: { version: 1, items },
      });
      setTitle("");
      setSummary("");
      setChosen(new Set());
      setPreview(null);
      onSaved();
      return "Pack saved. Export it to get its archive.";
    });
  };
  return (
    <form class="card" onSubmit={save} aria-labelledby="compose-title">
      <h2 id="compose-title">Compose a pack</h2>
      <Field label="Pack title" name="pack_title" value={title} onInput={setTitle} required error={form.fieldErrors["title"]} />
      <Field label="Short description" name="pack_summary" value={summary} onInput={setSummary} error={form.fieldErrors["short_description"]} />
      <div class="grid">
        {(["agent", "workflow", "document"] as PackItemKind[]).map((kind) => (
          <fieldset key={kind} class="pick">
            <legend>{KIND_LABEL[kind]}s</legend>
            {records[kind] === null ? <p class="muted" role="status">Loading…</p>
              : records[kind]?.length === 0 ? <p class="muted">None.</p> : records[kind]?.map((p) => (
                <label key={p.id} class="check">
                  <input type="checkbox" checked={chosen.has(p.id)} onChange={(e) => toggle(p.id, e.currentTarget.checked)} />
                  {p.name || p.id}
                </label>
              ))}
            {kind === "document" && unprocessed.length > 0 && (
              <p class="muted" data-unprocessed>Not offered, as they are not processed (failed or still in progress):{" "}
                {unprocessed.slice(0, 5).join(", ")}{unprocessed.length > 5 ? ` and ${unprocessed.length - 5} more` : ""}.</p>
            )}
          </fieldset>
        ))}
      </div>
      <div class="toolbar">
        <button type="button" class="secondary" disabled={form.busy}
          onClick={() => void form.run(async () => { await runPreview(); })}>Preview</button>
        <button type="submit" disabled={form.busy}>Save pack</button>
      </div>
      <Status value={form.status} />
      {preview && <PreviewReport preview={preview} picked={picked} />}
    </form>
  );
}

function PreviewReport({ preview, picked }: { preview: PreviewCompositionReply; picked: Picked[] }) {
  const items = compose(picked, preview.occurrences);
  const nameOf = new Map(items.map((i) => [i.ref, i.name || i.ref]));
  const missing = preview.missing_dependencies ?? [];
  return (
    <div role="region" aria-label="Pack preview">
      <h3>Preview</h3>
      <table class="pack-items">
        <caption class="visually-hidden">Items of the pack</caption>
        <thead><tr><th scope="col">Item</th><th scope="col">Kind</th><th scope="col">Installed after</th></tr></thead>
        <tbody>
          {items.map((i) => (
            <tr key={i.ref}><td>{i.name || i.ref}</td><td>{KIND_LABEL[i.kind]}</td><td>{(i.depends_on ?? []).map((r) => nameOf.get(r) ?? r).join(", ") || "—"}</td></tr>
          ))}
        </tbody>
      </table>
      {missing.length > 0 ? (
        <div class="status error" role="alert">
          <p>These ids are mentioned but not in the pack; add them or remove the mention before exporting:</p>
          <ul>{missing.map((m) => <li key={m.id + m.referenced_from}><code>{m.id}</code>{m.field ? ` (${m.field})` : ""} in {m.referenced_from}</li>)}</ul>
        </div>
      ) : <p class="status ok">Every id the items mention is in the pack.</p>}
    </div>
  );
}

function UploadForm({ onImported }: { onImported: (packId: string) => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [report, setReport] = useState<ValidateArchiveReply | null>(null);
  const form = useSubmit();
  const validate = () => void form.run(async () => {
    if (!file) throw new Error("Choose a pack file (.qlmr).");
    const r = await packs.validate(file);
    setReport(r);
    return r.valid ? "The pack file is valid." : "The pack file is not valid.";
  });
  const importIt = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      if (!file) throw new Error("Choose a pack file (.qlmr).");
      const { pack_id } = await packs.import(file, {});
      setFile(null);
      setReport(null);
      onImported(pack_id);
      return "Pack imported. Choose where its documents go, then install it.";
    });
  };
  return (
    <form class="card" onSubmit={importIt} aria-labelledby="upload-title">
      <h2 id="upload-title">Upload a pack</h2>
      <div class="field">
        <label for="pack-file">Pack file</label>
        <input id="pack-file" type="file" accept=".qlmr" onChange={(e) => { setFile(e.currentTarget.files?.[0] ?? null); setReport(null); }} />
      </div>
      <div class="toolbar">
        <button type="button" class="secondary" disabled={form.busy} onClick={validate}>Validate</button>
        <button type="submit" disabled={form.busy || (report !== null && !report.valid)}>Import</button>
      </div>
      <Status value={form.status} />
      {report && <ArchiveReport report={report} />}
    </form>
  );
}

function ArchiveReport({ report }: { report: ValidateArchiveReply }) {
  return (
    <div role="region" aria-label="Pack contents">
      {report.manifest && <p><strong>{report.manifest.pack.title}</strong> {report.manifest.pack.short_description}</p>}
      {(report.errors ?? []).length > 0 && <ul class="status error">{report.errors?.map((e) => <li key={e}>{e}</li>)}</ul>}
      {report.manifest && (
        <table class="pack-items">
          <caption class="visually-hidden">Items in the pack file</caption>
          <thead><tr><th scope="col">Item</th><th scope="col">Kind</th></tr></thead>
          <tbody>{report.manifest.items.map((i) => <tr key={i.ref}><td>{i.name || i.ref}</td><td>{KIND_LABEL[i.kind] ?? i.kind}</td></tr>)}</tbody>
        </table>
      )}
    </div>
  );
}

function InstallPanel({ packId, onDone, onClose }: { packId: string; onDone: () => void; onClose: () => void }) {
  const [report, setReport] = useState<ValidateArchiveReply | null>(null);
  const [workspace, setWorkspace] = useState("");
  const [perDoc, setPerDoc] = useState<Record<string, string>>({});
  const [prefix, setPrefix] = useState("");
  const [result, setResult] = useState<InstallReply | null>(null);
  const workspaces = useWorkspaceOptions();
  const form = useSubmit();
  useEffect(() => {
    void form.run(async () => {
      const r = await packs.previewInstall(packId);
      setReport(r);
      // Names that collide are known before installing: offer the prefix that avoids them.
      if (r.suggested_prefix) setPrefix((p) => p || r.suggested_prefix || "");
    });
  }, [packId]);
  const conflicts = report?.name_conflicts ?? [];
  useEffect(() => {
    if (!workspace && workspaces[0]) setWorkspace(workspaces[0].value);
  }, [workspaces]);
  const docs = (report?.manifest?.items ?? []).filter((i) => i.kind === "document");
  const install = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      if (docs.length && !workspace) throw new Error("Choose a workspace for the documents (make one first).");
      if (result && !prefix.trim()) throw new FieldError("install_prefix", "Type a name prefix, such as \"Copy of \", so that the names no longer collide.");
      const map: Record<string, string> = { _default: workspace };
      for (const [ref, id] of Object.entries(perDoc)) if (id) map[ref] = id;
      const r = await packs.install(packId, map, prefix);
      setResult(r);
      onDone();
      const outcome = installOutcome(r);
      if (outcome.kind === "error") throw new Error(outcome.text);
      return outcome.text;
    });
  };
  const nameOf = (ref: string) => {
    const item = report?.manifest?.items.find((i) => i.ref === ref);
    return item?.name || ref;
  };
  // Installing again is possible only while nothing was created (the server refuses it after).
  const canRetry = !!result && !result.items.some((i) => i.status === "success");
  return (
    <form class="card" onSubmit={install} aria-labelledby="install-title">
      <h2 id="install-title">Install {report?.manifest?.pack.title ?? "the pack"}</h2>
      {report && <ArchiveReport report={report} />}
      {conflicts.length > 0 && !result && (
        <p class="status error" role="status" data-testid="name-conflicts">
          {conflicts.length === 1
            ? <>A workflow named “{conflicts[0]?.name}” already exists in your account.</>
            : <>Workflows named {conflicts.map((c) => `“${c.name}”`).join(", ")} already exist in your account.</>}
          {report?.suggested_prefix
            ? <> Install with a name prefix, such as “{report.suggested_prefix}” (filled in below), so that the pack's agents and workflows get new names.</>
            : <> Rename those workflows in your account first.</>}
        </p>
      )}
      {docs.length > 0 && (
        <>
          <Select label="Workspace for the documents" name="install_ws" value={workspace} onChange={setWorkspace}
            options={[{ value: "", label: "—" }, ...workspaces]} />
          {docs.map((d) => (
            <Select key={d.ref} label={`Workspace for ${d.name || d.ref}`} name={`install_ws_${d.ref}`} value={perDoc[d.ref] ?? ""}
              onChange={(v) => setPerDoc((p) => ({ ...p, [d.ref]: v }))} options={[{ value: "", label: "The workspace above" }, ...workspaces]} />
          ))}
        </>
      )}
      {(!result || canRetry) && <Field label="Name prefix" name="install_prefix" value={prefix} onInput={setPrefix} error={form.fieldErrors["install_prefix"]}
        hint={"Put before the names of the agents and workflows installed, for example \"Copy of \" (optional)."} />}
      <div class="toolbar">
        {canRetry
          ? <button type="submit" disabled={form.busy}>Install again with this prefix</button>
          : <button type="submit" disabled={form.busy || !report?.valid || result !== null}>Install</button>}
        <button type="button" class="secondary" onClick={onClose}>Close</button>
      </div>
      <Status value={form.status} />
      {result && (
        <table class="pack-items" aria-label="Installation report">
          <thead><tr><th scope="col">Item</th><th scope="col">Kind</th><th scope="col">Result</th></tr></thead>
          <tbody>
            {result.items.map((i) => (
              <tr key={i.ref} data-item={i.ref} data-result={i.status}>
                <td>{nameOf(i.ref)}</td><td>{KIND_LABEL[i.kind] ?? i.kind}</td>
                <td><span class={`badge ${i.status === "success" ? "done" : i.status === "failed" ? "failed" : ""}`}>{RESULT_LABEL[i.status] ?? i.status}</span>
                  {i.error && <span class={i.status === "failed" ? "install-error" : "muted"}> {sentence(i.error)}</span>}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </form>
  );
}
