// One collection: its records (filter, sort, paging, view, create, edit, delete) and its schema.
import { useCallback, useEffect, useState } from "preact/hooks";
import { api, download, enc, errorText, fileToken, query, type ListReply, type RecordData } from "../api";
import { Alert, Confirm, Dialog, Pager, Select, TextInput } from "../components/ui";
import { Link } from "../router";
import {
  asList,
  idFilter,
  isMultiple,
  recordLabel,
  RULES,
  ruleText,
  shortText,
  visibleFields,
  type Collection,
  type Field,
} from "../schema";
import { RULE_LABELS, useCollections } from "./Collections";
import { RecordForm } from "./RecordForm";

// Labels of related records: collection id -> record id -> label.
export type Labels = Record<string, Record<string, string>>;

export async function loadLabels(fields: Field[], records: RecordData[], all: Collection[], into: Labels): Promise<Labels> {
  const out: Labels = { ...into };
  for (const f of fields) {
    if (f.type !== "relation" || !f.collectionId) continue;
    const target = all.find((c) => c.id === f.collectionId);
    if (!target) continue;
    const known = out[target.id] ?? {};
    const ids = [...new Set(records.flatMap((r) => asList(r[f.name])))].filter((id) => !(id in known));
    const filter = idFilter(ids);
    if (!filter) continue;
    try {
      const reply = await api<ListReply<RecordData>>(
        "GET", `/api/collections/${enc(target.name)}/records${query({ filter, perPage: ids.length })}`);
      const labels = { ...known };
      for (const r of reply.items) labels[r.id] = recordLabel(target, r);
      out[target.id] = labels;
    } catch {
      // Labels are a convenience: the ids stay visible.
    }
  }
  return out;
}

export async function downloadFile(c: Collection, r: RecordData, name: string): Promise<void> {
  const token = await fileToken();
  download(`/api/files/${enc(c.id)}/${enc(r.id)}/${enc(name)}${query({ token, download: 1 })}`, name);
}

export function Value({ field, record, collection, labels, onError }: {
  field: Field;
  record: RecordData;
  collection: Collection;
  labels: Labels;
  onError: (text: string) => void;
}) {
  const v = record[field.name];
  if (field.type === "bool") return <>{v ? "true" : "false"}</>;
  if (field.type === "relation") {
    const map = labels[field.collectionId ?? ""] ?? {};
    const ids = asList(v);
    if (!ids.length) return <span class="muted">none</span>;
    return (
      <>
        {ids.map((id, i) => (
          <span key={id} class="rel" title={id}>
            {i > 0 && ", "}
            {map[id] ? `${map[id]} (${id})` : id}
          </span>
        ))}
      </>
    );
  }
  if (field.type === "file") {
    const names = asList(v);
    if (!names.length) return <span class="muted">none</span>;
    return (
      <ul class="files">
        {names.map((name) => (
          <li key={name}>
            <button type="button" class="link" aria-label={`Download ${name}`}
                    onClick={() => downloadFile(collection, record, name).catch((err) => onError(errorText(err)))}>
              {name}
            </button>
          </li>
        ))}
      </ul>
    );
  }
  if (Array.isArray(v)) return <>{v.join(", ")}</>;
  return <>{shortText(v)}</>;
}

function Schema({ collection, all }: { collection: Collection; all: Collection[] }) {
  const options = (f: Field): string => {
    const parts: string[] = [];
    if (f.type === "relation") {
      const target = all.find((c) => c.id === f.collectionId);
      parts.push(`to ${target ? target.name : f.collectionId}`);
      if (f.cascadeDelete) parts.push("cascade delete");
    }
    if (f.type === "select" && f.values) parts.push(f.values.join(" | "));
    if (isMultiple(f)) parts.push(`up to ${f.maxSelect}`);
    if (f.type === "file" && f.protected) parts.push("protected");
    if (f.hidden) parts.push("hidden");
    if (f.pattern) parts.push(`pattern ${f.pattern}`);
    return parts.join("; ");
  };
  return (
    <section aria-labelledby="schema-h">
      <h2 id="schema-h">Fields and rules</h2>
      <div class="table-wrap">
        <table>
          <caption class="sr-only">Fields of {collection.name}</caption>
          <thead><tr><th scope="col">Field</th><th scope="col">Type</th><th scope="col">Required</th><th scope="col">Options</th></tr></thead>
          <tbody>
            {collection.fields.map((f) => (
              <tr key={f.id}>
                <td>{f.name}{f.system && <span class="tag">system</span>}</td>
                <td>{f.type}</td>
                <td>{f.required ? "yes" : "no"}</td>
                <td class="wrap">{options(f)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <dl class="rule-list">
        {RULES.map((r) => (
          <div key={r}><dt>{RULE_LABELS[r]} rule</dt><dd><code>{ruleText(collection[r])}</code></dd></div>
        ))}
      </dl>
      {collection.indexes.length > 0 && (
        <>
          <h3>Indexes</h3>
          <ul class="mono-list">{collection.indexes.map((i) => <li key={i}><code>{i}</code></li>)}</ul>
        </>
      )}
      {collection.viewQuery && (<><h3>View query</h3><pre>{collection.viewQuery}</pre></>)}
    </section>
  );
}

function RecordView({ collection, record, labels, onEdit, onClose }: {
  collection: Collection;
  record: RecordData;
  labels: Labels;
  onEdit?: () => void;
  onClose: () => void;
}) {
  const [error, setError] = useState("");
  return (
    <Dialog title={`Record ${record.id}`} onClose={onClose} wide>
      <dl class="record">
        {visibleFields(collection).map((f) => (
          <div key={f.id}>
            <dt>{f.name}</dt>
            <dd>
              {f.type === "json" ? <pre>{JSON.stringify(record[f.name], null, 2)}</pre>
                : <Value field={f} record={record} collection={collection} labels={labels} onError={setError} />}
            </dd>
          </div>
        ))}
      </dl>
      <Alert>{error}</Alert>
      <div class="actions">
        {onEdit && <button type="button" onClick={onEdit}>Edit</button>}
        <button type="button" class="ghost" onClick={onClose}>Close</button>
      </div>
    </Dialog>
  );
}

const PER_PAGE = [
  { value: "10", label: "10" }, { value: "30", label: "30" }, { value: "100", label: "100" },
];

export function CollectionPage({ name }: { name: string }) {
  const { collections } = useCollections();
  const [collection, setCollection] = useState<Collection | null>(null);
  const [loadError, setLoadError] = useState("");
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState("");
  const [applied, setApplied] = useState({ filter: "", sort: "" });
  const [page, setPage] = useState(1);
  const [perPage, setPerPage] = useState("30");
  const [reply, setReply] = useState<ListReply<RecordData> | null>(null);
  const [error, setError] = useState("");
  const [labels, setLabels] = useState<Labels>({});
  const [viewing, setViewing] = useState<RecordData | null>(null);
  const [editing, setEditing] = useState<RecordData | "new" | null>(null);
  const [deleting, setDeleting] = useState<RecordData | null>(null);

  useEffect(() => {
    setCollection(null);
    setLoadError("");
    setReply(null);
    setApplied({ filter: "", sort: "" });
    setFilter("");
    setSort("");
    setPage(1);
    api<Collection>("GET", `/api/collections/${enc(name)}`)
      .then(setCollection)
      .catch((err) => setLoadError(errorText(err)));
  }, [name]);

  const load = useCallback(async () => {
    if (!collection) return;
    setError("");
    try {
      const r = await api<ListReply<RecordData>>("GET", `/api/collections/${enc(collection.name)}/records${query({
        filter: applied.filter, sort: applied.sort, page, perPage,
      })}`);
      setReply(r);
      if (collections) setLabels(await loadLabels(collection.fields, r.items, collections, {}));
    } catch (err) {
      setError(errorText(err));
    }
  }, [collection, collections, applied, page, perPage]);

  useEffect(() => { void load(); }, [load]);

  if (loadError) return (<><h1>Collection {name}</h1><Alert>{loadError}</Alert></>);
  if (!collection) return <p role="status">Loading…</p>;
  const fields = visibleFields(collection).slice(0, 7);
  const readOnly = collection.type === "view";
  return (
    <>
      <p class="crumbs"><Link href="/collections">Collections</Link> / {collection.name}</p>
      <h1>{collection.name}</h1>
      <p class="muted">{collection.type} collection{collection.system ? ", part of the system" : ""}</p>

      <section aria-labelledby="records-h">
        <div class="section-head">
          <h2 id="records-h">Records</h2>
          {!readOnly && <button type="button" onClick={() => setEditing("new")}>New record</button>}
        </div>
        <form class="toolbar" role="search" aria-label="Records" onSubmit={(e) => {
          e.preventDefault();
          setPage(1);
          setApplied({ filter: filter.trim(), sort: sort.trim() });
        }}>
          <TextInput label="Filter" value={filter} onValue={setFilter} class="mono"
                     hint="For example: title ~ 'harbour' && created > '2024-01-01'" />
          <TextInput label="Sort" value={sort} onValue={setSort} class="mono" hint="For example: -created,title" />
          <Select label="Per page" value={perPage} options={PER_PAGE} onValue={(v) => { setPerPage(v); setPage(1); }} />
          <button type="submit">Apply</button>
        </form>
        <Alert>{error}</Alert>
        {reply && (
          <>
            <div class="table-wrap">
              <table>
                <caption class="sr-only">Records of {collection.name}</caption>
                <thead>
                  <tr>
                    {fields.map((f) => <th key={f.id} scope="col">{f.name}</th>)}
                    <th scope="col"><span class="sr-only">Actions</span></th>
                  </tr>
                </thead>
                <tbody>
                  {reply.items.length === 0 && (
                    <tr><td colSpan={fields.length + 1} class="muted">No records match.</td></tr>
                  )}
                  {reply.items.map((r) => (
                    <tr key={r.id} data-record={r.id}>
                      {fields.map((f) => (
                        <td key={f.id} class={f.name === "id" ? "mono" : "wrap"}>
                          <Value field={f} record={r} collection={collection} labels={labels} onError={setError} />
                        </td>
                      ))}
                      <td class="row-actions">
                        <button type="button" class="ghost" aria-label={`View record ${r.id}`} onClick={() => setViewing(r)}>View</button>
                        {!readOnly && (
                          <>
                            <button type="button" class="ghost" aria-label={`Edit record ${r.id}`} onClick={() => setEditing(r)}>Edit</button>
                            <button type="button" class="ghost danger-text" aria-label={`Delete record ${r.id}`} onClick={() => setDeleting(r)}>Delete</button>
                          </>
                        )}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            <Pager page={reply.page} totalPages={reply.totalPages} totalItems={reply.totalItems} onPage={setPage} />
          </>
        )}
      </section>

      {collections && <Schema collection={collection} all={collections} />}

      {viewing && (
        <RecordView collection={collection} record={viewing} labels={labels} onClose={() => setViewing(null)}
                    onEdit={readOnly ? undefined : () => { setEditing(viewing); setViewing(null); }} />
      )}
      {editing && collections && (
        <RecordForm collection={collection} record={editing === "new" ? null : editing} all={collections}
                    onClose={() => setEditing(null)}
                    onSaved={() => { setEditing(null); void load(); }} />
      )}
      {deleting && (
        <Confirm title="Delete the record" action="Delete"
                 text={`Delete record ${deleting.id} of ${collection.name}? Records that depend on it may be deleted too.`}
                 onClose={() => setDeleting(null)}
                 onConfirm={async () => {
                   await api("DELETE", `/api/collections/${enc(collection.name)}/records/${enc(deleting.id)}`);
                   await load();
                 }} />
      )}
    </>
  );
}
