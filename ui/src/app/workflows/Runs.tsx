// Manual runs of a workflow and the runs themselves: the form built from the definition's
// inputs, the list of runs, and the steps of one run with their state, inputs, outputs and
// controls. Runs and steps follow realtime record events, with a poll as a safety net.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, listAll, listRecords, quote, realtime, workflows } from "../../api/client";
import type { RecordBase, StepState, WorkflowExecutionRecord, WorkflowStepRecord } from "../../api/types";
import { Field } from "../../components/Field";
import { Status, type StatusValue } from "../../components/Status";
import { useSubmit } from "../../components/useSubmit";
import { formatDate } from "../../lib/format";
import { navigate } from "../../lib/router";
import { inputsOf, inputValue, type WorkflowInput, type YamlNode } from "./yamlOutline";

const ENDED = new Set(["success", "failed", "cancelled", "skipped"]);
const LABELS: Record<string, string> = {
  pending: "Pending", preparing: "Preparing", running: "Running", paused: "Paused", success: "Succeeded",
  failed: "Failed", cancelled: "Cancelled", skipped: "Skipped", awaiting_approval: "Awaiting approval",
  awaiting_subworkflow: "Waiting for a sub-workflow", awaiting_loop: "Waiting for a loop",
};

export function stateBadge(state: string) {
  const kind = state === "success" ? "done" : state === "failed" || state === "cancelled" ? "failed" : ENDED.has(state) ? "" : "active";
  return <span class={`badge ${kind}`} data-state={state}>{LABELS[state] ?? state}</span>;
}

const LOOKUPS: Record<string, { collection: string; label: (r: Record<string, unknown>) => string; fields?: string }> = {
  workspace: { collection: "vq_workspaces", label: (r) => String(r["name"] ?? r["id"]) },
  document: { collection: "vq_documents", label: (r) => String(r["title"] || r["name"] || r["id"]), fields: "id,name,title" },
  agent: { collection: "agents", label: (r) => String(r["name"] ?? r["id"]) },
  llm_provider: { collection: "llm_providers", label: (r) => String(r["name"] ?? r["id"]) },
  mcp_server: { collection: "mcp_servers", label: (r) => String(r["name"] ?? r["id"]) },
};

function initialText(input: WorkflowInput): string {
  if (input.default === null || input.default === undefined) return input.type === "boolean" ? "false" : "";
  return typeof input.default === "object" ? JSON.stringify(input.default) : String(input.default);
}

function InputField({ input, value, onInput }: { input: WorkflowInput; value: string; onInput: (v: string) => void }) {
  const [options, setOptions] = useState<Array<{ value: string; label: string }>>([]);
  const lookup = LOOKUPS[input.lookup];
  useEffect(() => {
    if (!lookup) return;
    listAll<RecordBase & Record<string, unknown>>(lookup.collection, { fields: lookup.fields }).then(
      (list) => setOptions(list.map((r) => ({ value: r.id, label: lookup.label(r) }))), () => setOptions([]));
  }, [input.lookup]);
  const id = `run-${input.name}`;
  const label = `${input.name}${input.required ? " (required)" : ""}`;
  if (input.type === "boolean") {
    return (
      <label class="check">
        <input type="checkbox" id={id} checked={value === "true"} onChange={(e) => onInput(e.currentTarget.checked ? "true" : "false")} />
        {label}
      </label>
    );
  }
  const choices = input.allowed_values.length ? input.allowed_values.map((v) => ({ value: v, label: v })) : lookup ? options : null;
  if (choices) {
    return (
      <div class="field">
        <label for={id}>{label}</label>
        {input.description && <small id={`${id}-hint`}>{input.description}</small>}
        <select id={id} value={value} onChange={(e) => onInput(e.currentTarget.value)} aria-describedby={input.description ? `${id}-hint` : undefined}>
          <option value="">—</option>
          {choices.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
        </select>
      </div>
    );
  }
  return (
    <Field label={label} name={`run_${input.name}`} value={value} onInput={onInput} hint={input.description || undefined}
      multiline={input.type === "object" || input.type === "array"} rows={3}
      type={input.type === "number" ? "number" : "text"}
      placeholder={input.type === "object" ? "{ }" : input.type === "array" ? "[ ]" : undefined} />
  );
}

export function RunForm({ workflowId, root }: { workflowId: string; root: YamlNode | null }) {
  const inputs = inputsOf(root);
  const [values, setValues] = useState<Record<string, string>>(() => Object.fromEntries(inputs.map((i) => [i.name, initialText(i)])));
  const form = useSubmit();
  const run = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      const body: Record<string, unknown> = {};
      for (const input of inputs) {
        const v = inputValue(input, values[input.name] ?? "");
        if (v !== undefined) body[input.name] = v;
      }
      const reply = await workflows.trigger(workflowId, body);
      navigate(`/kw/workflows/${workflowId}/runs/${reply.id}`);
      return "The run has started.";
    });
  };
  return (
    <form class="card" onSubmit={run} aria-labelledby="run-title">
      <h2 id="run-title">Run by hand</h2>
      {inputs.length === 0 && <p class="muted">This workflow takes no inputs.</p>}
      {inputs.map((i) => (
        <InputField key={i.name} input={i} value={values[i.name] ?? ""} onInput={(v) => setValues((p) => ({ ...p, [i.name]: v }))} />
      ))}
      <div class="toolbar"><button type="submit" disabled={form.busy}>Run workflow</button></div>
      <Status value={form.status} />
    </form>
  );
}

interface RecordEvent<T> {
  action: "create" | "update" | "delete";
  record: T;
}

function upsert<T extends RecordBase>(list: T[], e: RecordEvent<T>): T[] {
  const rest = list.filter((r) => r.id !== e.record.id);
  if (e.action === "delete") return rest;
  const at = list.findIndex((r) => r.id === e.record.id);
  if (at < 0) return [e.record, ...rest];
  const copy = [...list];
  copy[at] = e.record;
  return copy;
}

function Json({ value, label }: { value: unknown; label: string }) {
  if (value === null || value === undefined || (typeof value === "object" && !Object.keys(value).length)) return null;
  return (
    <details>
      <summary>{label}</summary>
      <pre tabIndex={0}>{JSON.stringify(value, null, 2)}</pre>
    </details>
  );
}

export function RunsPanel({ workflowId, executionId }: { workflowId: string; executionId: string }) {
  const [runs, setRuns] = useState<WorkflowExecutionRecord[]>([]);
  const [steps, setSteps] = useState<WorkflowStepRecord[]>([]);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const selected = runs.find((r) => r.id === executionId);
  const live = useRef({ runs, steps });
  live.current = { runs, steps };
  // A run's own address opens at the run: once it has loaded, it is scrolled to (and focused).
  const runRegion = useRef<HTMLDivElement>(null);
  const shown = useRef("");
  useEffect(() => {
    if (!executionId || !selected || shown.current === executionId) return;
    shown.current = executionId;
    runRegion.current?.scrollIntoView({ block: "start" });
    runRegion.current?.focus({ preventScroll: true });
  }, [executionId, selected]);

  const loadRuns = () => listRecords<WorkflowExecutionRecord>("wf_workflow_executions", {
    filter: `workflow_definition = ${quote(workflowId)}`, sort: "-created", perPage: 20, skipTotal: true,
  }).then((r) => setRuns(r.items), (err) => setStatus({ kind: "error", text: errorText(err) }));
  const loadSteps = () => executionId
    ? listAll<WorkflowStepRecord>("wf_workflow_execution_steps", { filter: `workflow_execution = ${quote(executionId)}`, sort: "created" })
      .then(setSteps, (err) => setStatus({ kind: "error", text: errorText(err) }))
    : Promise.resolve();

  useEffect(() => {
    void loadRuns();
    void loadSteps();
    const offRuns = realtime.subscribe("wf_workflow_executions/*", (data) => {
      const e = data as RecordEvent<WorkflowExecutionRecord>;
      if (e?.record?.workflow_definition === workflowId) setRuns((p) => upsert(p, e));
    });
    const offSteps = realtime.subscribe("wf_workflow_execution_steps/*", (data) => {
      const e = data as RecordEvent<WorkflowStepRecord>;
      if (executionId && e?.record?.workflow_execution === executionId) setSteps((p) => upsert(p, e));
    });
    // The safety net: a slow poll while the chosen run or one of its steps has not ended.
    const timer = window.setInterval(() => {
      const { runs: r, steps: s } = live.current;
      const run = r.find((x) => x.id === executionId);
      if ((run && !ENDED.has(run.state)) || s.some((x) => !ENDED.has(x.state)) || (executionId && !run)) {
        void loadRuns();
        void loadSteps();
      }
    }, 3000);
    return () => {
      offRuns();
      offSteps();
      window.clearInterval(timer);
    };
  }, [workflowId, executionId]);

  const order = selected?.step_execution_order ?? [];
  const sorted = [...steps].sort((a, b) => {
    const ia = order.indexOf(a.step_definition);
    const ib = order.indexOf(b.step_definition);
    if (ia !== ib) return (ia < 0 ? 1e9 : ia) - (ib < 0 ? 1e9 : ib);
    return (a.created ?? "").localeCompare(b.created ?? "");
  });

  return (
    <section class="card" aria-labelledby="runs-title">
      <h2 id="runs-title">Runs</h2>
      <Status value={status} />
      {runs.length === 0 ? <p class="muted">No runs yet.</p> : (
        <ul class="run-list">
          {runs.map((r) => (
            <li key={r.id}>
              <a href={`/kw/workflows/${workflowId}/runs/${r.id}`} aria-current={r.id === executionId ? "true" : undefined}>
                Run of {formatDate(r.started_at || r.created)}
              </a>{" "}
              {stateBadge(r.state)}
            </li>
          ))}
        </ul>
      )}
      {executionId && (
        <div class="run" role="region" aria-label="Run steps" ref={runRegion} tabIndex={-1}>
          <h3>Steps {selected && stateBadge(selected.state)}</h3>
          {selected?.error_message && <p class="status error">{selected.error_message}</p>}
          <Json value={selected?.inputs} label="Run inputs" />
          <Json value={selected?.outputs} label="Run outputs" />
          {sorted.length === 0 ? <p class="muted">No step has started yet.</p> : (
            <ol class="steps">
              {sorted.map((s) => <StepItem key={s.id} step={s} workflowId={workflowId} executionId={executionId} onDone={() => void loadSteps()} />)}
            </ol>
          )}
        </div>
      )}
    </section>
  );
}

function StepItem({ step, workflowId, executionId, onDone }: {
  step: WorkflowStepRecord;
  workflowId: string;
  executionId: string;
  onDone: () => void;
}) {
  const [note, setNote] = useState("");
  const act = useSubmit();
  const state = step.state as StepState;
  const control = (what: "approve" | "reject" | "rerun" | "cancel") => void act.run(async () => {
    const r = what === "approve" ? await workflows.approve(workflowId, executionId, step.id, note)
      : what === "reject" ? await workflows.reject(workflowId, executionId, step.id, note)
      : what === "rerun" ? await workflows.rerun(workflowId, executionId, step.id)
      : await workflows.cancel(workflowId, executionId, step.id);
    setNote("");
    onDone();
    return r.warning ? `${r.message} (${r.warning})` : r.message;
  });
  const outputs = step.outputs ?? null;
  const message = outputs && typeof outputs["message"] === "string" ? outputs["message"] : "";
  const instructions = outputs && typeof outputs["instructions"] === "string" ? outputs["instructions"] : "";
  return (
    <li class="step" data-step={step.step_definition} data-state={state}>
      <div class="hit-head">
        <strong>{step.step_definition}</strong> {stateBadge(state)}
        {step.attempt_count ? <span class="muted">attempt {step.attempt_count}</span> : null}
      </div>
      {message && state === "awaiting_approval" && <p>{message}</p>}
      {instructions && state === "awaiting_approval" && <p class="muted">{instructions}</p>}
      {step.error_message && <p class="status error">{step.error_message}</p>}
      <Json value={step.inputs} label={`Inputs of ${step.step_definition}`} />
      <Json value={step.outputs} label={`Outputs of ${step.step_definition}`} />
      {state === "awaiting_approval" && (
        <Field label={`Comment or reason for ${step.step_definition}`} name={`note-${step.id}`} value={note} onInput={setNote} />
      )}
      <div class="toolbar">
        {state === "awaiting_approval" && <>
          <button type="button" disabled={act.busy} onClick={() => control("approve")}>Approve</button>
          <button type="button" class="danger" disabled={act.busy} onClick={() => control("reject")}>Reject</button>
        </>}
        {!ENDED.has(state) &&
          <button type="button" class="secondary" disabled={act.busy} onClick={() => control("cancel")}>Cancel step</button>}
        {ENDED.has(state) &&
          <button type="button" class="secondary" disabled={act.busy} onClick={() => control("rerun")}>Rerun</button>}
      </div>
      <Status value={act.status} />
    </li>
  );
}
