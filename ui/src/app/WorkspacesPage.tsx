// Workspaces: the tree beside the selected workspace (breadcrumbs, rename, move, delete,
// sub-workspaces, documents) or one of its documents.
import { useEffect, useRef, useState } from "preact/hooks";
import { createRecord, deleteRecord, errorText, listAll, updateRecord, type AuthState } from "../api/client";
import type { WorkspaceRecord } from "../api/types";
import { Status, type StatusValue } from "../components/Status";
import { navigate } from "../lib/router";
import { DocumentList } from "./DocumentList";
import { DocumentView } from "./DocumentView";
import { WorkspaceTree } from "./WorkspaceTree";
import { pathTo, subtreeIds } from "./workspaceTree";

interface Props {
  user: AuthState;
  workspaceId: string;
  documentId?: string;
}

export function WorkspacesPage({ user, workspaceId, documentId }: Props) {
  const [list, setList] = useState<WorkspaceRecord[] | null>(null);
  // A status line belongs to the page it was said on (or to the one its step leads to): it is not
  // carried to the pages visited afterwards.
  const here = `${workspaceId}/${documentId ?? ""}`;
  const [said, setSaid] = useState<{ value: StatusValue | null; at: string }>({ value: null, at: here });
  const setStatus = (value: StatusValue | null, at = here) => setSaid({ value, at });
  useEffect(() => setSaid((s) => (s.at === here ? s : { value: null, at: here })), [here]);
  const status = said.at === here ? said.value : null;
  const account = user.record.account ?? "";

  const reload = async () => {
    try {
      setList(await listAll<WorkspaceRecord>("vq_workspaces", { sort: "name" }));
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };
  useEffect(() => {
    void reload();
  }, []);

  const create = async (name: string, parent = ""): Promise<boolean> => {
    if (!account) {
      setStatus({ kind: "error", text: "Your user has no account yet; confirm your e-mail address first." });
      return false;
    }
    try {
      const body: Record<string, unknown> = { name, account };
      if (parent) body["parent"] = parent;
      const ws = await createRecord<WorkspaceRecord>("vq_workspaces", body);
      await reload();
      setStatus({ kind: "ok", text: `Workspace "${ws.name}" created.` }, `${ws.id}/`);
      navigate(`/kw/w/${ws.id}`);
      return true;
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
      return false;
    }
  };

  const move = async (id: string, parent: string) => {
    try {
      await updateRecord("vq_workspaces", id, { parent });
      await reload();
      const to = parent ? list?.find((w) => w.id === parent)?.name : "";
      setStatus({ kind: "ok", text: to ? `Workspace moved into "${to}".` : "Workspace moved to the top level." });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const selected = list?.find((w) => w.id === workspaceId);
  return (
    <div class="split">
      <aside class="pane">
        {list ? <WorkspaceTree list={list} selected={workspaceId} onMove={(id, p) => void move(id, p)} onCreate={(n) => create(n)}
          onRefuse={(text) => setStatus({ kind: "error", text })} />
          : <p class="muted">Loading workspaces…</p>}
      </aside>
      <section class="content">
        <Status value={status} />
        {!workspaceId && (
          <>
            <h1>Workspaces</h1>
            <p class="muted">Pick a workspace in the tree, or add one. Drag a workspace onto another to move it.</p>
          </>
        )}
        {workspaceId && list && !selected && <p class="status error" role="alert">This workspace does not exist or is not yours.</p>}
        {selected && list && (
          documentId
            ? <DocumentView workspace={selected} trail={pathTo(list, selected.id)} documentId={documentId} />
            : <WorkspaceDetail key={selected.id} ws={selected} list={list} onChanged={reload} onStatus={setStatus}
                onCreate={(n) => create(n, selected.id)} onMove={(p) => move(selected.id, p)} account={account} />
        )}
      </section>
    </div>
  );
}

export function Breadcrumbs({ trail, current }: { trail: WorkspaceRecord[]; current?: string }) {
  return (
    <nav aria-label="Breadcrumb" class="breadcrumbs">
      <ol>
        <li><a href="/kw">Workspaces</a></li>
        {trail.map((w, i) => (
          <li key={w.id}>
            {i === trail.length - 1 && !current ? <span aria-current="page">{w.name}</span> : <a href={`/kw/w/${w.id}`}>{w.name}</a>}
          </li>
        ))}
        {current && <li><span aria-current="page">{current}</span></li>}
      </ol>
    </nav>
  );
}

interface DetailProps {
  ws: WorkspaceRecord;
  list: WorkspaceRecord[];
  account: string;
  onChanged: () => Promise<void>;
  onStatus: (s: StatusValue | null, at?: string) => void;
  onCreate: (name: string) => Promise<boolean>;
  onMove: (parent: string) => Promise<void>;
}

function WorkspaceDetail({ ws, list, account, onChanged, onStatus, onCreate, onMove }: DetailProps) {
  const [renaming, setRenaming] = useState(false);
  const nameField = useRef<HTMLInputElement>(null);
  // Rename puts the focus into the name field, its text selected.
  useEffect(() => {
    if (renaming) nameField.current?.select();
  }, [renaming]);
  const [name, setName] = useState(ws.name);
  const [child, setChild] = useState("");
  const [target, setTarget] = useState(ws.parent ?? "");
  const blocked = subtreeIds(list, ws.id);
  const children = list.filter((w) => w.parent === ws.id);

  const rename = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) {
      onStatus({ kind: "error", text: "A workspace needs a name: type one, or cancel to keep the old name." });
      return;
    }
    try {
      await updateRecord("vq_workspaces", ws.id, { name: name.trim() });
      setRenaming(false);
      await onChanged();
      onStatus({ kind: "ok", text: "Workspace renamed." });
    } catch (err) {
      onStatus({ kind: "error", text: errorText(err) });
    }
  };

  const remove = async () => {
    const below = blocked.size - 1;
    const note = below > 0 ? ` and its ${below} sub-workspace${below === 1 ? "" : "s"}` : "";
    if (!window.confirm(`Delete "${ws.name}"${note} with every document in it?`)) return;
    try {
      await deleteRecord("vq_workspaces", ws.id);
      await onChanged();
      onStatus({ kind: "ok", text: `Workspace "${ws.name}" deleted.` }, `${ws.parent ?? ""}/`);
      navigate(ws.parent ? `/kw/w/${ws.parent}` : "/kw");
    } catch (err) {
      onStatus({ kind: "error", text: errorText(err) });
    }
  };

  return (
    <>
      <Breadcrumbs trail={pathTo(list, ws.id)} />
      {renaming ? (
        <form class="inline-form" onSubmit={rename}>
          <label for="ws-name" class="visually-hidden">Workspace name</label>
          <input id="ws-name" ref={nameField} value={name} onInput={(e) => setName(e.currentTarget.value)} />
          <button type="submit">Save</button>
          <button type="button" class="secondary" onClick={() => setRenaming(false)}>Cancel</button>
        </form>
      ) : <h1>{ws.name}</h1>}
      {ws.description && <p class="muted">{ws.description}</p>}
      <div class="toolbar">
        <button type="button" class="secondary" onClick={() => { setName(ws.name); setRenaming(true); }}>Rename</button>
        {/* Choosing a place only selects it: the move waits for the button, so that browsing the
            options with the keyboard moves nothing. */}
        <form class="move" aria-label="Move this workspace" onSubmit={(e) => {
          e.preventDefault();
          if (target !== (ws.parent ?? "")) void onMove(target);
        }}>
          <label for="ws-move">Move to</label>
          <select id="ws-move" value={target} onChange={(e) => setTarget(e.currentTarget.value)}>
            <option value="">Top level</option>
            {list.filter((w) => !blocked.has(w.id)).map((w) => (
              <option key={w.id} value={w.id}>{pathTo(list, w.id).map((p) => p.name).join(" / ")}</option>
            ))}
          </select>
          <button type="submit" class="secondary" disabled={target === (ws.parent ?? "")}>Move</button>
        </form>
        <button type="button" class="danger" onClick={() => void remove()}>Delete</button>
      </div>

      <h2>Sub-workspaces</h2>
      {children.length ? (
        <ul class="chips">{children.map((c) => <li key={c.id}><a href={`/kw/w/${c.id}`}>{c.name}</a></li>)}</ul>
      ) : <p class="muted">None yet.</p>}
      <form class="inline-form" onSubmit={(e) => {
        e.preventDefault();
        const n = child.trim();
        if (!n) {
          onStatus({ kind: "error", text: "Type a name for the new sub-workspace first." });
          return;
        }
        void onCreate(n).then((ok) => ok && setChild(""));
      }}>
        <label for="new-child-ws" class="visually-hidden">New sub-workspace name</label>
        <input id="new-child-ws" placeholder="New sub-workspace" value={child} onInput={(e) => setChild(e.currentTarget.value)} />
        <button type="submit">Add sub-workspace</button>
      </form>

      <DocumentList workspace={ws} account={account} />
    </>
  );
}
