// Agents: name, model, system prompt, tool policy, and the account's default agent.
import { useEffect, useState } from "preact/hooks";
import { agent, createRecord, deleteRecord, errorText, listAll, updateRecord, type AuthState } from "../../api/client";
import type { AccountRecord, AgentRecord, ProviderRecord, ToolAccessMode, ToolCatalogItem } from "../../api/types";
import { Check, Field, Select } from "../../components/Field";
import { Status, type StatusValue } from "../../components/Status";
import { FieldError, useSubmit } from "../../components/useSubmit";
import { changesData, configFrom, keysOf, modesFrom, safeModes, type ModeMap } from "./toolPolicy";
import { useAccount } from "./useAccount";

const MODE_OPTIONS: Array<{ value: ToolAccessMode; label: string }> = [
  { value: "whitelisted", label: "Allowed" },
  { value: "requires_approval", label: "Ask me first" },
  { value: "excluded", label: "Not allowed" },
];

interface Draft {
  id: string;
  name: string;
  system_prompt: string;
  llm_provider: string;
  llm_model: string;
  allow_unlisted: boolean;
  modes: ModeMap;
  previous: AgentRecord | null;
}

export function AgentSettings({ user }: { user: AuthState }) {
  const [list, setList] = useState<AgentRecord[]>([]);
  const [provs, setProvs] = useState<ProviderRecord[]>([]);
  const [catalog, setCatalog] = useState<ToolCatalogItem[]>([]);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const [account, setAccount] = useAccount(user.record.account);
  const form = useSubmit();

  const load = () => listAll<AgentRecord>("agents", { sort: "name" }).then(setList, (err) => setStatus({ kind: "error", text: errorText(err) }));
  useEffect(() => {
    void load();
    listAll<ProviderRecord>("llm_providers", { sort: "name" }).then(setProvs, () => setProvs([]));
    agent.toolCatalog().then((r) => setCatalog(r.internal ?? []), (err) =>
      setStatus({ kind: "error", text: `The tool list is not available: ${errorText(err)}` }));
  }, []);

  const edit = (a: AgentRecord | null) => setDraft({
    id: a?.id ?? "", name: a?.name ?? "", system_prompt: a?.system_prompt ?? "", llm_provider: a?.llm_provider ?? "",
    // A new agent asks before anything that changes data and uses no tool this list does not name.
    llm_model: a?.llm_model ?? "", allow_unlisted: a ? (a.tool_config ? a.tool_config.default_for_unlisted !== "deny" && a.tool_config.allow_all : true) : false,
    modes: a ? modesFrom(a.tool_config, catalog) : safeModes(catalog), previous: a,
  });

  const save = (e: Event) => {
    e.preventDefault();
    if (!draft) return;
    void form.run(async () => {
      if (!draft.name.trim()) throw new FieldError("name", "Give the agent a name.");
      if (!draft.system_prompt.trim()) throw new FieldError("system_prompt", "Write a system prompt: it tells the agent what it is for.");
      const prev = draft.previous?.tool_config ?? null;
      const config = configFrom(draft.modes, catalog, prev);
      config.allow_all = draft.allow_unlisted;
      config.default_for_unlisted = draft.allow_unlisted ? "allow" : "deny";
      const body: Record<string, unknown> = {
        name: draft.name.trim(), system_prompt: draft.system_prompt, llm_provider: draft.llm_provider,
        llm_model: draft.llm_model.trim(), account: user.record.account, tool_config: config,
      };
      if (draft.id) await updateRecord("agents", draft.id, body);
      else await createRecord("agents", body);
      setDraft(null);
      await load();
      return "Agent saved.";
    });
  };

  const remove = async (a: AgentRecord) => {
    if (!window.confirm(`Delete the agent "${a.name}"?`)) return;
    try {
      await deleteRecord("agents", a.id);
      await load();
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const makeDefault = async (a: AgentRecord) => {
    if (!account) return;
    try {
      setAccount(await updateRecord<AccountRecord>("accounts", account.id, { default_agent: a.id }));
      setStatus({ kind: "ok", text: `${a.name} is now the default agent.` });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  // A form opened before the catalog arrived gets the catalog's modes for the keys it lacks.
  useEffect(() => {
    setDraft((d) => d && {
      ...d,
      modes: { ...(d.previous ? modesFrom(d.previous.tool_config, catalog) : safeModes(catalog)), ...d.modes },
    });
  }, [catalog]);

  const setMode = (key: string, mode: ToolAccessMode) =>
    setDraft((d) => (d ? { ...d, modes: { ...d.modes, [key]: mode } } : d));

  return (
    <section aria-labelledby="agents-title">
      <div class="section-head">
        <h2 id="agents-title">Agents</h2>
        <button type="button" onClick={() => edit(null)}>Add agent</button>
      </div>
      <Status value={status} />
      {list.length === 0 ? <p class="muted">No agents yet.</p> : (
        <ul class="cards">
          {list.map((a) => (
            <li key={a.id} class="card">
              <h3>{a.name} {account?.default_agent === a.id && <span class="badge done">Default</span>}</h3>
              <p class="muted agent-model" data-agent-model>
                {modelLine(a, provs, account).map((l) => <span key={l}>{l}</span>)}
              </p>
              <div class="toolbar">
                <button type="button" class="secondary" onClick={() => edit(a)}>Edit</button>
                {account && account.owner === user.record.id && account.default_agent !== a.id &&
                  <button type="button" class="secondary" onClick={() => void makeDefault(a)}>Make default</button>}
                <button type="button" class="danger" onClick={() => void remove(a)}>Delete</button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {draft && (
        <form class="card" onSubmit={save} aria-label={draft.id ? "Edit agent" : "New agent"}>
          <h3>{draft.id ? "Edit agent" : "New agent"}</h3>
          <Field label="Name" name="agent_name" value={draft.name} onInput={(v) => setDraft({ ...draft, name: v })} required error={form.fieldErrors["name"]} />
          <Select label="Provider" name="llm_provider" value={draft.llm_provider} onChange={(v) => setDraft({ ...draft, llm_provider: v })}
            options={[{ value: "", label: "The account's default" }, ...provs.map((p) => ({ value: p.id, label: p.name }))]} />
          <Field label="Model" name="llm_model" value={draft.llm_model} onInput={(v) => setDraft({ ...draft, llm_model: v })} hint="Empty uses the provider's agent model." />
          <Field label="System prompt" name="system_prompt" multiline rows={6} value={draft.system_prompt}
            onInput={(v) => setDraft({ ...draft, system_prompt: v })} error={form.fieldErrors["system_prompt"]} />
          <fieldset class="policy">
            <legend>Tools</legend>
            <p class="muted">Tools marked "changes data" edit, create or delete your data or send mail; a new agent
              asks you before it uses them.</p>
            <p class="status info" data-workflow-approval>"Ask me first" holds in chats only. In a workflow's agent step
              nobody is there to ask, so the agent uses these tools without asking; put a human_approval step before
              such a step to review the run first.</p>
            <Check label="Allow tools not listed here (for example those of MCP servers)" name="allow_unlisted"
              checked={draft.allow_unlisted} onChange={(v) => setDraft({ ...draft, allow_unlisted: v })} />
            {catalog.map((item) => (
              <div key={item.tool_name} class="policy-tool" data-tool={item.tool_name}>
                <strong>{item.title}</strong>
                {(item.summary || item.description) && <p class="policy-summary muted">{item.summary || item.description}</p>}
                {keysOf(item).map((k) => {
                  const sub = k.includes(":") ? k.slice(k.indexOf(":") + 1) : "";
                  const about = sub ? item.value_descriptions?.[sub] : "";
                  return (
                    <label key={k} class="policy-row">
                      <span>
                        {sub || "Use"}
                        {changesData(item, k) && <span class="badge"> changes data</span>}
                        {about && <small class="muted"> — {about}</small>}
                      </span>
                      <select name={k} value={draft.modes[k] ?? "whitelisted"} aria-label={`${item.title}${sub ? ` ${sub}` : ""}`}
                        onChange={(e) => setMode(k, e.currentTarget.value as ToolAccessMode)}>
                        {MODE_OPTIONS.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
                      </select>
                    </label>
                  );
                })}
              </div>
            ))}
          </fieldset>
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

// ["Provider: Work OpenAI", "Model: gpt-4o"], with what an empty choice falls back to.
function modelLine(a: AgentRecord, provs: ProviderRecord[], account: AccountRecord | null): [string, string] {
  const own = a.llm_provider ? provs.find((p) => p.id === a.llm_provider) : undefined;
  const fallback = !a.llm_provider && account?.default_llm_provider
    ? provs.find((p) => p.id === account.default_llm_provider) : undefined;
  const prov = own ?? fallback;
  if (!prov && !a.llm_provider) {
    return ["Provider: the server's configured model", `Model: ${a.llm_model || "the server's default"}`];
  }
  const provider = own ? own.name : a.llm_provider ? "a provider that no longer exists" : `${prov?.name} (the account's default)`;
  const model = a.llm_model || (prov?.default_agent_model ? `${prov.default_agent_model} (the provider's agent model)` : "the provider's agent model");
  return [`Provider: ${provider}`, `Model: ${model}`];
}
