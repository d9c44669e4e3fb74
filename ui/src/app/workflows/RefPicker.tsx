// Offers the account's agents, tools, MCP servers, documents, workspaces and workflows by name
// and puts the chosen one's id (a tool's name) into the definition at the cursor.
import { useEffect, useMemo, useState } from "preact/hooks";
import { agent, DOCUMENT_LIST_FIELDS, listAll, listRecords } from "../../api/client";
import type {
  AgentRecord, DocumentRecord, McpServerRecord, WorkflowCatalogRecord, WorkspaceRecord,
} from "../../api/types";
import { askFirstTools } from "./agentApproval";
import { REF_KINDS, type RefKind, type RefOption } from "./references";

// Every record the picker offers, null while they load; a list that cannot be read stays empty.
export function useRefOptions(selfId: string): RefOption[] | null {
  const [options, setOptions] = useState<RefOption[] | null>(null);
  useEffect(() => {
    const safe = <T,>(p: Promise<T[]>) => p.catch(() => [] as T[]);
    void Promise.all([
      safe(listAll<AgentRecord>("agents", { sort: "name" })).then((l) => l.map((a): RefOption => ({
        kind: "agent", value: a.id, name: a.name, detail: a.llm_model || undefined, askFirst: askFirstTools(a.tool_config) }))),
      agent.toolCatalog().then((c) => (c.internal ?? []).map((t): RefOption => ({
        kind: "tool", value: t.tool_name, name: t.title || t.tool_name, detail: t.tool_name }))).catch(() => []),
      safe(listAll<McpServerRecord>("mcp_servers", { sort: "name" })).then((l) => l.map((s): RefOption => ({
        kind: "mcp_server", value: s.id, name: s.name, detail: s.url }))),
      // The latest documents; a large account finds older ones by their workspace.
      listRecords<DocumentRecord>("vq_documents", { sort: "-updated", perPage: 200, skipTotal: true, fields: DOCUMENT_LIST_FIELDS })
        .then((r) => r.items.map((d): RefOption => ({ kind: "document", value: d.id, name: d.title || d.name })))
        .catch(() => []),
      safe(listAll<WorkspaceRecord>("vq_workspaces", { sort: "name" })).then((l) => l.map((w): RefOption => ({
        kind: "workspace", value: w.id, name: w.name }))),
      safe(listAll<WorkflowCatalogRecord>("wf_workflow_definition_catalog", { sort: "name" }))
        .then((l) => l.filter((w) => w.id !== selfId).map((w): RefOption => ({ kind: "workflow", value: w.id, name: w.name }))),
    ]).then((lists) => setOptions(lists.flat()));
  }, [selfId]);
  return options;
}

interface Props {
  options: RefOption[] | null;  // null while they load
  suggested: RefKind | null;  // the kind the key at the cursor takes
  onInsert: (option: RefOption) => void;
}

export function RefPicker({ options, suggested, onInsert }: Props) {
  const [kind, setKind] = useState<RefKind>("agent");
  const [chosen, setChosen] = useState("");
  useEffect(() => {
    if (suggested) setKind(suggested);
  }, [suggested]);
  const list = useMemo(() => (options ?? []).filter((o) => o.kind === kind), [options, kind]);
  useEffect(() => setChosen(list[0]?.value ?? ""), [list]);
  const label = REF_KINDS.find((k) => k.kind === kind)?.label ?? "";
  const pick = list.find((o) => o.value === chosen);
  return (
    <section class="ref-picker" aria-labelledby="ref-title">
      <h2 class="pane-title" id="ref-title">Insert a reference</h2>
      <p class="muted">Put the cursor where an id goes (on a &lt;&lt;placeholder&gt;&gt; to replace it), choose, then insert.</p>
      <div class="field">
        <label for="ref-kind">Kind</label>
        <select id="ref-kind" value={kind} onChange={(e) => setKind(e.currentTarget.value as RefKind)}>
          {REF_KINDS.map((k) => <option key={k.kind} value={k.kind}>{k.label}</option>)}
        </select>
      </div>
      {options === null ? <p class="muted" role="status">Loading your {label.toLowerCase()}…</p>
        : list.length === 0 ? <p class="muted">No {label.toLowerCase()} in your account yet.</p> : (
        <>
          <div class="field">
            <label for="ref-choice">{label.replace(/s$/, "")}</label>
            <select id="ref-choice" value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
              {list.map((o) => <option key={o.value} value={o.value}>{o.name}{o.detail && o.detail !== o.name ? ` (${o.detail})` : ""}</option>)}
            </select>
          </div>
          {pick && <p class="muted ref-id">{kind === "tool" ? "Name" : "Id"}: <code>{pick.value}</code></p>}
          <button type="button" class="secondary" disabled={!pick} onClick={() => pick && onInsert(pick)}>Insert {pick ? `"${pick.name}"` : ""}</button>
        </>
      )}
    </section>
  );
}
