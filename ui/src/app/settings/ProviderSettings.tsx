// Language-model providers: add, edit, test, delete, and the account's default.
import { useEffect, useState } from "preact/hooks";
import { createRecord, deleteRecord, errorText, listAll, providers, updateRecord, type AuthState } from "../../api/client";
import type { AccountRecord, ProviderRecord, ProviderType } from "../../api/types";
import { Check, Field, Select } from "../../components/Field";
import { Status, type StatusValue } from "../../components/Status";
import { FieldError, useSubmit } from "../../components/useSubmit";
import { formatDate } from "../../lib/format";
import {
  addressField, EMBEDDINGS_HINT, KEY_DROPPED, keyField, PRIVATE_HINT, TYPES, typeInfo, type StoredSettings,
} from "./providerForm";
import { useAccount } from "./useAccount";

interface Draft {
  id: string;
  name: string;
  provider_type: ProviderType;
  url: string;
  api_key: string;
  region: string;
  supports_embeddings: boolean;
  safe_for_private_data: boolean;
  default_agent_model: string;
  default_chat_title_model: string;
  default_embedding_model: string;
}

// The last test of each provider, kept in this browser with the record's "updated" time: an
// edit after the test makes it unknown again.
interface TestResult {
  ok: boolean;
  message: string;
  at: string;
  updated: string;
}

const TESTS_KEY = "tallowfen.provider-tests";

function loadTests(): Record<string, TestResult> {
  try {
    const parsed = JSON.parse(window.localStorage.getItem(TESTS_KEY) ?? "{}") as unknown;
    return parsed && typeof parsed === "object" ? (parsed as Record<string, TestResult>) : {};
  } catch {
    return {};
  }
}

function saveTests(tests: Record<string, TestResult>): void {
  try {
    window.localStorage.setItem(TESTS_KEY, JSON.stringify(tests));
  } catch {
    // storage full or off: the result is only shown until the page is left
  }
}

export function lastTest(tests: Record<string, TestResult>, p: ProviderRecord): TestResult | null {
  const t = tests[p.id];
  return t && t.updated === (p.updated ?? "") ? t : null;
}

const empty: Draft = {
  id: "", name: "", provider_type: "openai", url: "", api_key: "", region: "", supports_embeddings: false,
  safe_for_private_data: false, default_agent_model: "", default_chat_title_model: "", default_embedding_model: "",
};

// What a save sends: for a new provider every field; for an edit only the fields that differ
// from the record, and in "config" only the settings typed in (the server keeps the others).
export function providerBody(draft: Draft, original: ProviderRecord | null, account: string): Record<string, unknown> {
  const fields: Record<string, unknown> = {
    name: draft.name.trim(), provider_type: draft.provider_type,
    supports_embeddings: draft.supports_embeddings, safe_for_private_data: draft.safe_for_private_data,
    default_agent_model: draft.default_agent_model.trim(), default_chat_title_model: draft.default_chat_title_model.trim(),
    default_embedding_model: draft.default_embedding_model.trim(),
  };
  const config: Record<string, unknown> = {};
  if (draft.provider_type === "bedrock") {
    if (draft.region.trim()) config["region"] = draft.region.trim();
  } else {
    if (draft.url.trim()) config["url"] = draft.url.trim();
    if (draft.api_key) config["api_key"] = draft.api_key;
  }
  if (!draft.id || !original) return { ...fields, account, config };
  const body: Record<string, unknown> = {};
  const before = original as unknown as Record<string, unknown>;
  for (const [k, v] of Object.entries(fields)) {
    const was = typeof v === "boolean" ? !!before[k] : (before[k] ?? "");
    if (was !== v) body[k] = v;
  }
  if (Object.keys(config).length) body["config"] = config;
  return body;
}

export function ProviderSettings({ user }: { user: AuthState }) {
  const [list, setList] = useState<ProviderRecord[]>([]);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const [account, setAccount] = useAccount(user.record.account);
  const [tests, setTests] = useState<Record<string, TestResult>>(loadTests);
  const [editing, setEditing] = useState<ProviderRecord | null>(null);
  // What each provider's stored settings say (its address, whether a key is stored); absent
  // while unknown.
  const [stored, setStored] = useState<Record<string, StoredSettings>>({});
  const form = useSubmit();

  const remember = (p: ProviderRecord, ok: boolean, message: string) => {
    setTests((prev) => {
      const next = { ...prev, [p.id]: { ok, message, at: new Date().toISOString(), updated: p.updated ?? "" } };
      saveTests(next);
      return next;
    });
  };

  const load = () => listAll<ProviderRecord>("llm_providers", { sort: "name" }).then((l) => {
    setList(l);
    for (const p of l) {
      providers.settings(p.id).then((st) => setStored((prev) => ({ ...prev, [p.id]: st })), () => undefined);
    }
  }, (err) => setStatus({ kind: "error", text: errorText(err) }));
  useEffect(() => {
    void load();
  }, []);

  const set = <K extends keyof Draft>(k: K, v: Draft[K]) => setDraft((d) => (d ? { ...d, [k]: v } : d));

  const save = (e: Event) => {
    e.preventDefault();
    if (!draft) return;
    void form.run(async () => {
      if (!draft.name.trim()) throw new FieldError("name", "Give the provider a name.");
      const body = providerBody(draft, editing, user.record.account ?? "");
      if (draft.id && !Object.keys(body).length) {
        setDraft(null);
        return "Nothing changed.";
      }
      if (draft.id) await updateRecord("llm_providers", draft.id, body);
      else await createRecord("llm_providers", body);
      setDraft(null);
      setEditing(null);
      await load();
      return "Provider saved.";
    });
  };

  const test = async (p: ProviderRecord) => {
    setStatus({ kind: "info", text: `Testing ${p.name}…` });
    try {
      const r = await providers.test(p.id);
      const models = (r.models ?? []).map((m) => m.id).join(", ");
      const said = (r.message ?? "").trim().replace(/([^.!?])$/, "$1.");
      const text = `${said}${models ? ` Models: ${models}.` : ""}`;
      remember(p, !!r.success, text);
      setStatus({ kind: r.success ? "ok" : "error", text: `${p.name}: ${text}` });
    } catch (err) {
      remember(p, false, errorText(err));
      setStatus({ kind: "error", text: `${p.name}: ${errorText(err)}` });
    }
  };

  const remove = async (p: ProviderRecord) => {
    if (!window.confirm(`Delete the provider "${p.name}"?`)) return;
    try {
      await deleteRecord("llm_providers", p.id);
      await load();
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const makeDefault = async (p: ProviderRecord) => {
    if (!account) return;
    if (!lastTest(tests, p) &&
        !window.confirm(`"${p.name}" has not been tested. If it does not answer, every search answer and chat of the ` +
          "account fails. Make it the default anyway?")) return;
    try {
      setAccount(await updateRecord<AccountRecord>("accounts", account.id, { default_llm_provider: p.id }));
      setStatus({ kind: "ok", text: `${p.name} is now the account's default provider.` });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const storedOfDraft = draft?.id ? stored[draft.id] ?? null : null;
  const address = addressField(draft?.provider_type ?? "openai", !!draft?.id, storedOfDraft);
  const key = draft ? keyField(draft, draft.id ? editing : null, storedOfDraft)
    : { placeholder: "", hint: "", dropped: false };

  return (
    <section aria-labelledby="providers-title">
      <div class="section-head">
        <h2 id="providers-title">Model providers</h2>
        <button type="button" onClick={() => setDraft({ ...empty })}>Add provider</button>
      </div>
      <Status value={status} />
      {list.length === 0 ? <p class="muted">No providers of your own: the server's configured models are used.</p> : (
        <ul class="cards">
          {list.map((p) => {
            const tested = lastTest(tests, p);
            const isDefault = account?.default_llm_provider === p.id;
            return (
            <li key={p.id} class="card" data-provider={p.name}>
              <h3>{p.name} {isDefault && <span class="badge done">Default</span>}</h3>
              <p class="muted" data-provider-settings>{typeInfo(p.provider_type).label}
                {stored[p.id]?.url ? ` · ${stored[p.id]?.url}` : stored[p.id]?.region ? ` · ${stored[p.id]?.region}` : ""}
                {stored[p.id] && p.provider_type !== "bedrock" ? (stored[p.id]?.has_api_key ? " · key stored" : " · no key") : ""}
                {p.default_agent_model ? ` · agent model ${p.default_agent_model}` : ""}</p>
              <p data-test-result={tested ? (tested.ok ? "passed" : "failed") : "none"}>
                {tested ? <><span class={`badge ${tested.ok ? "done" : "failed"}`}>{tested.ok ? "Test passed" : "Test failed"}</span>{" "}
                  <span class="muted">{formatDate(tested.at)}: {tested.message}</span></>
                  : <span class="muted">Not tested since its last change.</span>}
              </p>
              {isDefault && tested && !tested.ok && (
                <p class="status error">This is the account's default provider and its last test failed: answers and chats
                  fail until it answers. Fix its settings, or make a working provider the default.</p>
              )}
              <div class="toolbar">
                <button type="button" class="secondary" onClick={() => void test(p)}>Test</button>
                <button type="button" class="secondary" onClick={() => {
                  setEditing(p);
                  setDraft({ ...empty, ...p, url: "", api_key: "", region: "",
                    supports_embeddings: !!p.supports_embeddings, safe_for_private_data: !!p.safe_for_private_data,
                    default_agent_model: p.default_agent_model ?? "", default_chat_title_model: p.default_chat_title_model ?? "",
                    default_embedding_model: p.default_embedding_model ?? "" });
                }}>Edit</button>
                {account && account.owner === user.record.id && !isDefault && (!tested || tested.ok) &&
                  <button type="button" class="secondary" onClick={() => void makeDefault(p)}>Make default</button>}
                <button type="button" class="danger" onClick={() => void remove(p)}>Delete</button>
              </div>
              {account && account.owner === user.record.id && !isDefault && tested && !tested.ok &&
                <p class="muted">Make it the default once a test passes.</p>}
            </li>
          );
          })}
        </ul>
      )}
      {draft && (
        <form class="card" onSubmit={save} aria-label={draft.id ? "Edit provider" : "New provider"}>
          <h3>{draft.id ? "Edit provider" : "New provider"}</h3>
          <Field label="Name" name="name" value={draft.name} onInput={(v) => set("name", v)} required error={form.fieldErrors["name"]} />
          <Select label="Type" name="provider_type" value={draft.provider_type} onChange={(v) => set("provider_type", v as ProviderType)} options={TYPES} />
          {draft.provider_type === "bedrock" ? (
            <Field label="AWS region" name="region" value={draft.region} onInput={(v) => set("region", v)}
              hint={draft.id ? `${stored[draft.id]?.region ? `Stored: ${stored[draft.id]?.region}. ` : ""}Leave empty to keep the stored region.` : undefined} />
          ) : (
            <>
              <Field label="Server address" name="url" value={draft.url} onInput={(v) => set("url", v)}
                placeholder={address.placeholder} hint={address.hint} error={form.fieldErrors["config"]} />
              <Field label="API key" name="api_key" type="password" value={draft.api_key} onInput={(v) => set("api_key", v)} autoComplete="off"
                placeholder={key.placeholder} hint={key.hint} />
              {key.dropped && <p class="status info" role="status" data-key-dropped>{KEY_DROPPED}</p>}
            </>
          )}
          <Field label="Agent model" name="default_agent_model" value={draft.default_agent_model} onInput={(v) => set("default_agent_model", v)} />
          <Field label="Chat title model" name="default_chat_title_model" value={draft.default_chat_title_model} onInput={(v) => set("default_chat_title_model", v)} />
          <Field label="Embedding model" name="default_embedding_model" value={draft.default_embedding_model} onInput={(v) => set("default_embedding_model", v)} />
          <Check label="Supports embeddings" name="supports_embeddings" checked={draft.supports_embeddings} onChange={(v) => set("supports_embeddings", v)}
            hint={EMBEDDINGS_HINT} />
          <Check label="Safe for private data" name="safe_for_private_data" checked={draft.safe_for_private_data} onChange={(v) => set("safe_for_private_data", v)}
            hint={PRIVATE_HINT} />
          <div class="toolbar">
            <button type="submit" disabled={form.busy}>Save</button>
            <button type="button" class="secondary" onClick={() => setDraft(null)}>Cancel</button>
          </div>
          <Status value={form.status} />
        </form>
      )}
    </section>
  );
}
