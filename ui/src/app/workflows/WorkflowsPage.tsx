// Workflows: the account's definitions, the YAML editor with the validator's findings at their
// lines, step templates, the schedule, manual runs with their inputs, and the runs with each
// step's state, inputs and outputs and its controls.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  createRecord, deleteRecord, errorText, getRecord, listAll, updateRecord, workflows, type AuthState,
} from "../../api/client";
import type {
  StepTemplateRecord, ValidationFinding, WorkflowCatalogRecord, WorkflowDefinitionRecord,
} from "../../api/types";
import { Field } from "../../components/Field";
import { Status, type StatusValue } from "../../components/Status";
import { useSubmit } from "../../components/useSubmit";
import { formatDate } from "../../lib/format";
import { navigate, useLeaveGuard } from "../../lib/router";
import { approvalNotes, approvalStepFor, type ApprovalNote } from "./agentApproval";
import { orderFindings } from "./findings";
import { RefPicker, useRefOptions } from "./RefPicker";
import { insertReference, keyAt, kindForKey, placeholdersIn, refsIn, valueFor, type RefOption } from "./references";
import { RunForm, RunsPanel, stateBadge } from "./Runs";
import BUILT_IN_SNIPPETS from "./snippets.json";
import { entry, insertStep, parseYaml, placeOf, setSchedule, toValue } from "./yamlOutline";

// A step of each kind, offered when the account has no step templates of its own.
const SNIPPETS: StepTemplateRecord[] = BUILT_IN_SNIPPETS.map((s, i) => ({
  id: `builtin-${s.kind}`, name: s.name, description: s.description, kind: s.kind, category: "built-in",
  step_definition: s.step_definition as Record<string, unknown>, sort_order: i, created: "", updated: "",
}));

const KIND_LABELS: Record<string, string> = {
  agent: "agent", tool: "tool", mcp_server: "MCP server", document: "document", workspace: "workspace", workflow: "workflow",
};

// The names of the steps of a definition, in order.
function stepNames(yaml: string): string[] {
  const steps = entry(parseYaml(yaml), "steps")?.value;
  if (steps?.kind !== "seq") return [];
  return steps.items.map((it) => entry(it, "name")?.value).filter((n) => n?.kind === "scalar")
    .map((n) => String((n as { value: unknown }).value));
}

const STARTER = `version: 1.0.0
scope: account
enabled: true
trigger:
  kind: manual
  contexts: [manual]
error_handling:
  mode: fail
steps:
  - name: review
    kind: human_approval
    config:
      message: Please review this run.
    on_error: fail
`;

interface Props {
  user: AuthState;
  workflowId: string;  // "" for the list, "new" for a new definition
  executionId: string;
}

export function WorkflowsPage({ user, workflowId, executionId }: Props) {
  if (!workflowId) return <WorkflowList />;
  return <WorkflowDetail key={workflowId} user={user} workflowId={workflowId} executionId={executionId} />;
}

function WorkflowList() {
  const [list, setList] = useState<WorkflowCatalogRecord[] | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(null);
  useEffect(() => {
    listAll<WorkflowCatalogRecord>("wf_workflow_definition_catalog", { sort: "name" })
      .then(setList, (err) => { setList([]); setStatus({ kind: "error", text: errorText(err) }); });
  }, []);
  return (
    <section aria-labelledby="wf-title">
      <div class="section-head">
        <h1 id="wf-title">Workflows</h1>
        <a class="button" href="/kw/workflows/new">New workflow</a>
      </div>
      <Status value={status} />
      {list === null ? <p class="muted">Loading…</p> : list.length === 0 ? <p class="muted">No workflows yet.</p> : (
        <ul class="cards">
          {list.map((w) => (
            <li key={w.id} class="card">
              <h2 class="card-title"><a href={`/kw/workflows/${w.id}`}>{w.name}</a></h2>
              {w.description && <p>{w.description}</p>}
              <p class="muted">
                {w.latest_execution_state
                  ? <>Last run {stateBadge(w.latest_execution_state)} {formatDate(w.latest_execution_started_at)}</>
                  : "Never run"}
              </p>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

interface Draft {
  name: string;
  description: string;
  yaml: string;
}

function WorkflowDetail({ user, workflowId, executionId }: { user: AuthState; workflowId: string; executionId: string }) {
  const isNew = workflowId === "new";
  const [record, setRecord] = useState<WorkflowDefinitionRecord | null>(null);
  const [draft, setDraft] = useState<Draft>({ name: "", description: "", yaml: isNew ? STARTER : "" });
  // The definition as last loaded or saved (the server may rewrite what it stores, so a save
  // counts what was sent): the editor has unsaved changes while the draft differs from it.
  const [baseline, setBaseline] = useState<Draft | null>(isNew ? { name: "", description: "", yaml: STARTER } : null);
  const [loadProblem, setLoadProblem] = useState<StatusValue | null>(null);
  const [findings, setFindings] = useState<ValidationFinding[] | null>(null);
  const [checkProblem, setCheckProblem] = useState("");
  const [templates, setTemplates] = useState<StepTemplateRecord[] | null>(null);
  const [cursorKey, setCursorKey] = useState("");
  const loadedOptions = useRefOptions(isNew ? "" : workflowId);
  const refOptions = useMemo(() => loadedOptions ?? [], [loadedOptions]);
  const form = useSubmit();
  const editor = useRef<HTMLTextAreaElement>(null);
  const checkSeq = useRef(0);

  useEffect(() => {
    if (!isNew) {
      getRecord<WorkflowDefinitionRecord>("wf_workflow_definitions", workflowId).then((r) => {
        setRecord(r);
        const loaded = { name: r.name, description: r.description ?? "", yaml: r.yaml };
        setDraft(loaded);
        setBaseline(loaded);
      }, (err) => setLoadProblem({ kind: "error", text: errorText(err) }));
    }
    listAll<StepTemplateRecord>("wf_step_templates", { sort: "sort_order,name" }).then(setTemplates, () => setTemplates([]));
  }, [workflowId]);

  const check = async (yaml: string) => {
    const seq = ++checkSeq.current;
    if (!yaml.trim()) {
      setFindings([{ path: "root", message: "The definition is empty." }]);
      return;
    }
    try {
      const reply = await workflows.validate(yaml);
      if (seq !== checkSeq.current) return;
      setCheckProblem("");
      setFindings(reply.valid ? [] : (reply.errors ?? [{ path: "root", message: reply.message }]));
    } catch (err) {
      if (seq === checkSeq.current) setCheckProblem(errorText(err));
    }
  };

  // Checks the text a moment after the last keystroke.
  useEffect(() => {
    if (!draft.yaml) return;
    const t = window.setTimeout(() => void check(draft.yaml), 700);
    return () => window.clearTimeout(t);
  }, [draft.yaml]);

  const root = useMemo(() => parseYaml(draft.yaml), [draft.yaml]);
  const placed = useMemo(() => (findings ?? []).map((f) => ({ ...f, ...placeOf(root, f.path, f.message) }))
    .sort((a, b) => a.line - b.line), [findings, root]);

  const lineCount = draft.yaml.split("\n").length;

  const goToLine = (line: number) => {
    const ta = editor.current;
    if (!ta || line < 1) return;
    const lines = ta.value.split("\n");
    const start = lines.slice(0, line - 1).reduce((n, l) => n + l.length + 1, 0);
    ta.focus();
    ta.setSelectionRange(start, start + (lines[line - 1]?.length ?? 0));
    const lh = parseFloat(getComputedStyle(ta).lineHeight) || 20;
    ta.scrollTop = Math.max(0, (line - 3) * lh);
  };

  // Unsaved changes: the definition as it was loaded (or the starter of a new one) differs.
  const dirty = baseline !== null &&
    (draft.name !== baseline.name || draft.description !== baseline.description || draft.yaml !== baseline.yaml);
  useLeaveGuard(dirty ? "This workflow has changes that are not saved. Leave without saving them?" : null, `/kw/workflows/${workflowId}`);

  const agentPolicies = useMemo(() => new Map(refOptions.filter((o) => o.kind === "agent")
    .map((o) => [o.value, { name: o.name, askFirst: o.askFirst ?? [] }])), [refOptions]);
  const notes = useMemo(() => approvalNotes(root, agentPolicies), [root, agentPolicies]);
  const insertApproval = (n: ApprovalNote) => {
    const { text, line } = insertStep(draft.yaml, approvalStepFor(n), n.index);
    setDraft({ ...draft, yaml: text });
    window.setTimeout(() => goToLine(line), 0);
  };

  const insert = (t: StepTemplateRecord) => {
    // A built-in snippet's condition goes to the first step, and its child workflow is the
    // account's first other one, when there are such.
    const names = stepNames(draft.yaml);
    const other = refOptions.find((o) => o.kind === "workflow");
    let step = JSON.stringify(t.step_definition);
    if (t.id.startsWith("builtin-")) {
      if (names[0]) step = step.replace(/"<<next_step>>"/g, JSON.stringify(names[0]));
      if (other) step = step.replace(/"<<workflow_name>>"/g, JSON.stringify(other.name));
    }
    const { text, line } = insertStep(draft.yaml, JSON.parse(step) as Record<string, unknown>);
    setDraft({ ...draft, yaml: text });
    window.setTimeout(() => goToLine(line), 0);
  };

  const noteCursor = () => {
    const ta = editor.current;
    if (ta) setCursorKey(keyAt(ta.value, ta.selectionStart));
  };

  const insertRef = (o: RefOption) => {
    const ta = editor.current;
    if (!ta) return;
    const key = keyAt(ta.value, ta.selectionStart);
    const { text, cursor } = insertReference(ta.value, ta.selectionStart, ta.selectionEnd, valueFor(o, key), o.name);
    setDraft({ ...draft, yaml: text });
    window.setTimeout(() => {
      ta.focus();
      ta.setSelectionRange(cursor, cursor);
    }, 0);
  };

  const known = useMemo(() => new Map(refOptions.filter((o) => o.kind !== "tool").map((o) => [o.value, o])), [refOptions]);
  const named = useMemo(() => refsIn(draft.yaml, known), [draft.yaml, known]);
  const unfilled = useMemo(() => placeholdersIn(draft.yaml), [draft.yaml]);
  const ordered = useMemo(() => orderFindings(placed), [placed]);
  // Only the lines of the findings shown are marked; the folded ones follow from them.
  const badLines = new Set(ordered.shown.map((f) => f.line));
  const offered = templates === null ? null : templates.length ? templates : SNIPPETS;

  const save = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      const body = { name: draft.name.trim(), description: draft.description, yaml: draft.yaml, account: user.record.account };
      if (isNew) {
        const created = await createRecord<WorkflowDefinitionRecord>("wf_workflow_definitions", body);
        navigate(`/kw/workflows/${created.id}`);
        return "Workflow saved.";
      }
      const sent = { ...draft };
      setRecord(await updateRecord<WorkflowDefinitionRecord>("wf_workflow_definitions", workflowId, body));
      setBaseline(sent);
      return "Workflow saved.";
    });
  };

  const remove = async () => {
    if (!record || !window.confirm(`Delete the workflow "${record.name}" and its runs?`)) return;
    try {
      await deleteRecord("wf_workflow_definitions", record.id);
      navigate("/kw/workflows");
    } catch (err) {
      setLoadProblem({ kind: "error", text: errorText(err) });
    }
  };

  const savedRoot = useMemo(() => (record ? parseYaml(record.yaml) : null), [record]);
  const trigger = toValue(entry(savedRoot, "trigger")?.value) as { kind?: string; schedule?: { cron_expression?: string; timezone?: string } } | null;

  return (
    <section aria-labelledby="wf-detail-title">
      <p><a href="/kw/workflows">All workflows</a>{dirty && <span class="muted"> · not saved</span>}</p>
      <h1 id="wf-detail-title">{isNew ? "New workflow" : record?.name ?? "Workflow"}</h1>
      <Status value={loadProblem} />
      <div class="split wide-side">
        <form class="content card editor" onSubmit={save} aria-label="Workflow definition">
          <Field label="Name" name="wf_name" value={draft.name} required onInput={(v) => setDraft({ ...draft, name: v })} error={form.fieldErrors["name"]} />
          <Field label="Description" name="wf_description" value={draft.description} onInput={(v) => setDraft({ ...draft, description: v })} />
          <div class="field">
            <label for="wf-yaml">Definition (YAML)</label>
            <small id="wf-yaml-hint">Findings are checked as you type; choose one to go to its line.
              The <a href="/docs/features/workflows">definition format</a> has an example of every step kind.</small>
            <div class="code">
              <pre class="gutter" aria-hidden="true">
                {Array.from({ length: lineCount }, (_, i) => (
                  <span key={i} class={badLines.has(i + 1) ? "bad" : undefined}>{i + 1}{"\n"}</span>
                ))}
              </pre>
              <textarea id="wf-yaml" ref={editor} rows={Math.min(Math.max(lineCount + 1, 12), 32)} spellcheck={false} wrap="off"
                value={draft.yaml} aria-describedby="wf-yaml-hint wf-findings" aria-invalid={placed.length ? "true" : undefined}
                onInput={(e) => { setDraft({ ...draft, yaml: e.currentTarget.value }); noteCursor(); }}
                onKeyUp={noteCursor} onClick={noteCursor}
                onScroll={(e) => {
                  const g = e.currentTarget.previousElementSibling as HTMLElement | null;
                  if (g) g.scrollTop = e.currentTarget.scrollTop;
                }} />
            </div>
          </div>
          <div id="wf-findings" aria-live="polite">
            {checkProblem && <p class="status error" role="alert">The definition could not be checked: {checkProblem}</p>}
            {findings !== null && !checkProblem && (placed.length === 0
              ? <>
                <p class="status ok">The definition is valid.</p>
                {unfilled.length > 0 && (
                  <p class="status info" data-placeholders>
                    Fill in before running: {unfilled.map((u, i) => (
                      <span key={i}>{i ? ", " : ""}<button type="button" class="link" onClick={() => goToLine(u.line)}>line {u.line}</button> <code>{u.text}</code></span>
                    ))}.
                  </p>
                )}
              </>
              : (
                <div class="findings" role="region" aria-label="Validation findings">
                  <p class="status error">{ordered.shown.length === 1 ? "1 problem" : `${ordered.shown.length} problems`} in the definition:</p>
                  <ul>
                    {ordered.shown.map((f, i) => <FindingItem key={i} f={f} goToLine={goToLine} />)}
                  </ul>
                  {ordered.folded.length > 0 && (
                    <details class="folded-findings">
                      <summary>{ordered.folded.length === 1 ? "1 finding" : `${ordered.folded.length} findings`} that follow from the above</summary>
                      <ul>
                        {ordered.folded.map((f, i) => <FindingItem key={i} f={f} goToLine={goToLine} />)}
                      </ul>
                    </details>
                  )}
                </div>
              ))}
          </div>
          {notes.length > 0 && (
            <div class="findings" role="region" aria-label="Notes on agent steps">
              <p class="status info">{notes.length === 1 ? "1 note" : `${notes.length} notes`} on agent steps (not problems: the definition runs as it is):</p>
              <ul>
                {notes.map((n) => (
                  <li key={n.index} data-approval-note={n.step}>
                    <button type="button" class="link" onClick={() => goToLine(n.line)}>Line {n.line}</button>{" "}
                    {n.message}{" "}
                    <button type="button" class="secondary" onClick={() => insertApproval(n)}>Insert an approval step before {n.step}</button>
                  </li>
                ))}
              </ul>
            </div>
          )}
          {named.length > 0 && (
            <div class="named-refs" role="region" aria-label="Records in the definition">
              <p class="muted">Records this definition names:</p>
              <ul>
                {named.map((r, i) => (
                  <li key={i}>
                    <button type="button" class="link" onClick={() => goToLine(r.line)}>Line {r.line}</button>{" "}
                    <code>{r.option.value}</code> is the {KIND_LABELS[r.option.kind]} <strong>{r.option.name}</strong>
                  </li>
                ))}
              </ul>
            </div>
          )}
          <div class="toolbar">
            <button type="submit" disabled={form.busy}>Save</button>
            <button type="button" class="secondary" onClick={() => void check(draft.yaml)}>Check</button>
            {record && <button type="button" class="danger" onClick={() => void remove()}>Delete</button>}
          </div>
          <Status value={form.status} />
        </form>
        <aside class="pane" aria-label="Step templates and references">
          <RefPicker options={loadedOptions} suggested={kindForKey(cursorKey)} onInsert={insertRef} />
          <h2 class="pane-title" id="tpl-title">Step templates</h2>
          {offered === null ? <p class="muted">Loading…</p> : (
            <ul class="template-list" aria-labelledby="tpl-title">
              {templates !== null && templates.length === 0 && <li class="muted">Your account has no step templates; here is one step of each kind.</li>}
              {offered.map((t) => (
                <li key={t.id}>
                  <strong>{t.name}</strong> <span class="badge">{t.kind}</span>
                  {t.description && <p class="muted">{t.description}</p>}
                  <button type="button" class="secondary" aria-label={`Insert step: ${t.name}`} onClick={() => insert(t)}>Insert</button>
                </li>
              ))}
            </ul>
          )}
          <p class="muted">Fill in the &lt;&lt;placeholders&gt;&gt; of an inserted step.</p>
        </aside>
      </div>
      {record && (
        <>
          <SchedulePanel yaml={draft.yaml} saved={trigger} onChange={(yaml) => setDraft({ ...draft, yaml })} />
          <RunForm workflowId={record.id} root={savedRoot} />
          <RunsPanel workflowId={record.id} executionId={executionId} />
        </>
      )}
    </section>
  );
}

function SchedulePanel({ yaml, saved, onChange }: {
  yaml: string;
  saved: { kind?: string; schedule?: { cron_expression?: string; timezone?: string } } | null;
  onChange: (yaml: string) => void;
}) {
  const [cron, setCron] = useState(saved?.schedule?.cron_expression ?? "");
  const [zone, setZone] = useState(saved?.schedule?.timezone ?? "UTC");
  const [status, setStatus] = useState<StatusValue | null>(null);
  const apply = (e: Event) => {
    e.preventDefault();
    if (!cron.trim()) {
      setStatus({ kind: "error", text: "Enter a cron expression, such as 0 7 * * 1-5." });
      return;
    }
    onChange(setSchedule(yaml, cron.trim(), zone.trim()));
    setStatus({ kind: "info", text: "The schedule is in the definition; save it to start the schedule." });
  };
  return (
    <section class="card" aria-labelledby="sched-title">
      <h2 id="sched-title">Schedule</h2>
      <p class="muted">
        {saved?.kind === "scheduled" && saved.schedule?.cron_expression
          ? `Runs on "${saved.schedule.cron_expression}" in ${saved.schedule.timezone || "UTC"} while the workflow is enabled.`
          : "This workflow runs only when started by hand."}
      </p>
      <form class="inline-form" onSubmit={apply} aria-label="Schedule">
        <Field label="Cron expression" name="cron" value={cron} onInput={setCron} hint="Five fields (minute hour day month weekday) or @daily, @hourly…" />
        <Field label="Time zone" name="timezone" value={zone} onInput={setZone} hint="An IANA name, such as Europe/Oslo." />
        <button type="submit" class="secondary">Set schedule</button>
      </form>
      <Status value={status} />
    </section>
  );
}

function FindingItem({ f, goToLine }: { f: { line: number; path: string; message: string }; goToLine: (line: number) => void }) {
  return (
    <li>
      <button type="button" class="link" onClick={() => goToLine(f.line)} disabled={f.line < 1}>
        {f.line > 0 ? `Line ${f.line}` : "Document"}
      </button>{" "}
      <code>{f.path}</code>: {f.message}
    </li>
  );
}
