// Creating and editing a record: one input per field by its type, uploads for file fields. An edit
// sends only the fields that changed.
import { useEffect, useState } from "preact/hooks";
import { api, ApiError, enc, errorText, query, type ListReply, type RecordData } from "../api";
import { Alert, Checkbox, Dialog, MultiSelect, Select, TextArea, TextInput, useId, type Option } from "../components/ui";
import { asList, editableFields, isMultiple, recordLabel, type Collection, type Field } from "../schema";

type FormValue = string | boolean | string[];

function toForm(f: Field, v: unknown): FormValue {
  if (f.type === "bool") return Boolean(v);
  if (isMultiple(f) || f.type === "file") return asList(v);
  if (f.type === "json") return v === null || v === undefined ? "" : JSON.stringify(v, null, 2);
  if (v === null || v === undefined) return "";
  return String(v);
}

// The value to send, or an error text.
function fromForm(f: Field, v: FormValue): { value?: unknown; error?: string } {
  if (f.type === "number") {
    const text = String(v).trim();
    if (text === "") return { value: 0 };
    const n = Number(text);
    return Number.isFinite(n) ? { value: n } : { error: "Must be a number." };
  }
  if (f.type === "json") {
    const text = String(v).trim();
    if (text === "") return { value: null };
    try {
      return { value: JSON.parse(text) };
    } catch {
      return { error: "Must be valid JSON." };
    }
  }
  return { value: v };
}

function appendForm(form: FormData, name: string, f: Field, value: unknown): void {
  if (Array.isArray(value)) {
    if (value.length === 0) form.append(name, "");
    for (const item of value) form.append(name, String(item));
  } else if (f.type === "json") {
    form.append(name, JSON.stringify(value));
  } else if (typeof value === "boolean") {
    form.append(name, value ? "true" : "false");
  } else {
    form.append(name, value === null || value === undefined ? "" : String(value));
  }
}

// The records a relation may point to: a choice list when they are few, otherwise typed ids.
function RelationInput({ field, all, value, onValue, error }: {
  field: Field;
  all: Collection[];
  value: FormValue;
  onValue: (v: FormValue) => void;
  error?: string;
}) {
  const target = all.find((c) => c.id === field.collectionId);
  const [options, setOptions] = useState<Option[] | null>(null);
  useEffect(() => {
    if (!target) return;
    api<ListReply<RecordData>>("GET", `/api/collections/${enc(target.name)}/records${query({ perPage: 200 })}`)
      .then((r) => {
        if (r.totalItems > r.items.length) return;
        setOptions(r.items.map((x) => ({ value: x.id, label: `${recordLabel(target, x)} (${x.id})` })));
      })
      .catch(() => undefined);
  }, [target?.id]);
  const label = `${field.name} (${target ? target.name : "relation"})`;
  if (options) {
    if (isMultiple(field)) {
      return <MultiSelect label={label} values={value as string[]} options={options} onValues={onValue} error={error} />;
    }
    const opts = [{ value: "", label: "None" }, ...options];
    if (value && !options.some((o) => o.value === value)) opts.push({ value: String(value), label: String(value) });
    return <Select label={label} value={String(value)} options={opts} onValue={onValue} error={error} />;
  }
  if (isMultiple(field)) {
    return (
      <TextInput label={label} value={(value as string[]).join(", ")} error={error} class="mono"
                 hint="Record ids, separated by commas"
                 onValue={(v) => onValue(v.split(",").map((s) => s.trim()).filter(Boolean))} />
    );
  }
  return <TextInput label={label} value={String(value)} onValue={onValue} error={error} class="mono" hint="A record id" />;
}

function FileInput({ field, kept, original, uploads, onKept, onUploads, error }: {
  field: Field;
  kept: string[];
  original: string[];
  uploads: File[];
  onKept: (v: string[]) => void;
  onUploads: (f: File[]) => void;
  error?: string;
}) {
  const id = useId("file");
  return (
    <fieldset class="field">
      <legend>{field.name}</legend>
      {original.length > 0 && (
        <ul class="files">
          {original.map((name) => (
            <li key={name}>
              <label>
                <input type="checkbox" checked={!kept.includes(name)}
                       onChange={(e) => onKept((e.currentTarget as HTMLInputElement).checked
                         ? kept.filter((k) => k !== name) : [...kept, name])} />
                {" "}Remove {name}
              </label>
            </li>
          ))}
        </ul>
      )}
      <label for={id}>{isMultiple(field) ? "Add files" : original.length ? "Replace the file" : "Upload a file"}</label>
      <input id={id} type="file" multiple={isMultiple(field)}
             aria-describedby={error ? `${id}-err` : undefined}
             onChange={(e) => onUploads(Array.from((e.currentTarget as HTMLInputElement).files ?? []))} />
      {uploads.length > 0 && <p class="hint">{uploads.length} file(s) chosen</p>}
      {error && <p class="field-error" id={`${id}-err`}>{error}</p>}
    </fieldset>
  );
}

export function RecordForm({ collection, record, all, onClose, onSaved }: {
  collection: Collection;
  record: RecordData | null;
  all: Collection[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const fields = editableFields(collection);
  const initial = (): Record<string, FormValue> => {
    const out: Record<string, FormValue> = {};
    for (const f of fields) out[f.name] = toForm(f, record ? record[f.name] : undefined);
    return out;
  };
  const [start] = useState(initial);
  const [values, setValues] = useState(initial);
  const [uploads, setUploads] = useState<Record<string, File[]>>({});
  const [newId, setNewId] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const [apiError, setApiError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const isAuth = collection.type === "auth";
  const set = (name: string) => (v: FormValue) => setValues((cur) => ({ ...cur, [name]: v }));
  const errorOf = (name: string) => fieldErrors[name] || apiError?.field(name) || "";

  async function submit() {
    setError("");
    setApiError(null);
    const problems: Record<string, string> = {};
    const changed: Record<string, { field: Field; value: unknown }> = {};
    for (const f of fields) {
      const same = JSON.stringify(values[f.name]) === JSON.stringify(start[f.name]);
      if (record && same) continue;
      const v = fromForm(f, values[f.name]);
      if (v.error) problems[f.name] = v.error;
      else changed[f.name] = { field: f, value: v.value };
    }
    if (isAuth && password && password !== confirm) problems.passwordConfirm = "The passwords do not match.";
    setFieldErrors(problems);
    if (Object.keys(problems).length) {
      setError("Some values need a correction.");
      return;
    }
    const files = Object.entries(uploads).filter(([, list]) => list.length > 0);
    let body: unknown;
    if (files.length) {
      const form = new FormData();
      for (const [name, c] of Object.entries(changed)) appendForm(form, name, c.field, c.value);
      for (const [name, list] of files) for (const file of list) form.append(name, file, file.name);
      if (!record && newId.trim()) form.append("id", newId.trim());
      if (isAuth && password) {
        form.append("password", password);
        form.append("passwordConfirm", confirm);
      }
      body = form;
    } else {
      const json: Record<string, unknown> = {};
      for (const [name, c] of Object.entries(changed)) json[name] = c.value;
      if (!record && newId.trim()) json.id = newId.trim();
      if (isAuth && password) {
        json.password = password;
        json.passwordConfirm = confirm;
      }
      body = json;
    }
    setBusy(true);
    try {
      const base = `/api/collections/${enc(collection.name)}/records`;
      if (record) await api("PATCH", `${base}/${enc(record.id)}`, body);
      else await api("POST", base, body);
      onSaved();
    } catch (err) {
      setError(errorText(err));
      if (err instanceof ApiError) setApiError(err);
      setBusy(false);
    }
  }

  const input = (f: Field) => {
    const v = values[f.name];
    const err = errorOf(f.name);
    const label = f.required ? `${f.name} (required)` : f.name;
    switch (f.type) {
      case "bool":
        return <Checkbox key={f.id} label={f.name} checked={Boolean(v)} onChange={set(f.name)} error={err} />;
      case "select": {
        const options = (f.values ?? []).map((x) => ({ value: x, label: x }));
        if (isMultiple(f)) {
          return <MultiSelect key={f.id} label={label} values={v as string[]} options={options} onValues={set(f.name)} error={err} />;
        }
        return <Select key={f.id} label={label} value={String(v)} options={[{ value: "", label: "None" }, ...options]}
                       onValue={set(f.name)} error={err} />;
      }
      case "relation":
        return <RelationInput key={f.id} field={f} all={all} value={v} onValue={set(f.name)} error={err} />;
      case "json":
        return <TextArea key={f.id} label={label} value={String(v)} onValue={set(f.name)} error={err} rows={6} mono />;
      case "file":
        return (
          <FileInput key={f.id} field={f} kept={v as string[]} original={start[f.name] as string[]}
                     uploads={uploads[f.name] ?? []} onKept={set(f.name)} error={err}
                     onUploads={(list) => setUploads((cur) => ({ ...cur, [f.name]: list }))} />
        );
      case "number":
        return <TextInput key={f.id} label={label} type="number" step="any" value={String(v)} onValue={set(f.name)} error={err} />;
      case "email":
        return <TextInput key={f.id} label={label} type="email" value={String(v)} onValue={set(f.name)} error={err} />;
      case "date":
        return <TextInput key={f.id} label={label} value={String(v)} onValue={set(f.name)} error={err} class="mono"
                          hint="YYYY-MM-DD HH:MM:SS.mmmZ (UTC), or empty" />;
      default: {
        const text = String(v);
        if (text.includes("\n") || text.length > 120) {
          return <TextArea key={f.id} label={label} value={text} onValue={set(f.name)} error={err} rows={6} />;
        }
        return <TextInput key={f.id} label={label} value={text} onValue={set(f.name)} error={err} />;
      }
    }
  };

  return (
    <Dialog title={record ? `Edit record ${record.id}` : `New record of ${collection.name}`} onClose={onClose} wide>
      <form class="record-form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        {!record && <TextInput label="id" value={newId} onValue={setNewId} class="mono" error={errorOf("id")}
                               hint="Leave empty for a new random id" />}
        {fields.map(input)}
        {isAuth && (
          <>
            <TextInput label={record ? "New password" : "Password"} type="password" autoComplete="new-password"
                       value={password} onValue={setPassword} error={errorOf("password")} />
            <TextInput label="Repeat the password" type="password" autoComplete="new-password"
                       value={confirm} onValue={setConfirm} error={errorOf("passwordConfirm")} />
          </>
        )}
        <Alert>{error}</Alert>
        <div class="actions">
          <button type="submit" disabled={busy}>{record ? "Save changes" : "Create"}</button>
          <button type="button" class="ghost" onClick={onClose}>Cancel</button>
        </div>
      </form>
    </Dialog>
  );
}
