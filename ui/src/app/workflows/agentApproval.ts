// Agents in workflow runs: a run is no chat, nobody is there to approve a tool call, so an
// agent step runs the tools its agent's policy marks "Ask me first" without asking. The editor
// says so on each agent step whose agent has such tools and that no human_approval step
// precedes, so that the person writing the workflow can put a review before it.
import type { AgentToolConfig } from "../../api/types";
import type { YamlNode } from "./yamlOutline";

// The tools (and compound tools' actions, as "tool: action") that a policy has ask first.
export function askFirstTools(config: AgentToolConfig | null | undefined): string[] {
  const out: string[] = [];
  for (const e of config?.entries ?? []) {
    if (e.kind === "internal" && e.tool_name) {
      for (const a of e.actions ?? []) {
        if (a.mode === "requires_approval") out.push(a.name.trim() ? `${e.tool_name}: ${a.name.trim()}` : e.tool_name);
      }
    } else if (e.kind === "mcp") {
      for (const t of e.tools ?? []) if (t.mode === "requires_approval") out.push(t.name);
    }
  }
  return out;
}

export interface ApprovalNote {
  line: number;  // of the agent step
  index: number;  // of the step among the steps
  step: string;
  agent: string;
  tools: string[];
  message: string;
}

function field(node: YamlNode | undefined, key: string): YamlNode | undefined {
  return node?.kind === "map" ? node.entries.find((e) => e.key === key)?.value : undefined;
}

function text(node: YamlNode | undefined): string {
  return node?.kind === "scalar" && node.value !== null && node.value !== undefined ? String(node.value).trim() : "";
}

// One note per agent step whose agent asks before some tools and whose step before it is no
// human_approval step. `agents` maps an agent's id to its name and ask-first tools.
export function approvalNotes(root: YamlNode | null, agents: Map<string, { name: string; askFirst: string[] }>): ApprovalNote[] {
  const steps = field(root ?? undefined, "steps");
  if (steps?.kind !== "seq") return [];
  const notes: ApprovalNote[] = [];
  steps.items.forEach((item, index) => {
    if (text(field(item, "kind")) !== "agent") return;
    const agent = agents.get(text(field(field(item, "config"), "agent_id")));
    if (!agent || !agent.askFirst.length) return;
    if (index > 0 && text(field(steps.items[index - 1], "kind")) === "human_approval") return;
    const step = text(field(item, "name")) || `step ${index + 1}`;
    const shown = agent.askFirst.length > 4 ? `${agent.askFirst.slice(0, 4).join(", ")} and ${agent.askFirst.length - 4} more`
      : agent.askFirst.join(", ");
    notes.push({
      line: item.line, index, step, agent: agent.name, tools: agent.askFirst,
      message: `The agent "${agent.name}" asks before it uses ${shown} in a chat, but in a workflow run it uses them ` +
        `without asking: a run has nobody to ask. To review the run first, put a human_approval step before "${step}".`,
    });
  });
  return notes;
}

// The human_approval step a note offers to put before its agent step.
export function approvalStepFor(note: ApprovalNote): Record<string, unknown> {
  return {
    name: `review_before_${note.step.replace(/[^A-Za-z0-9_]+/g, "_")}`,
    kind: "human_approval",
    config: {
      message: `Approve to let the agent "${note.agent}" run; it uses ${note.tools.length === 1 ? "this tool" : "these tools"} without asking: ${note.tools.join(", ")}.`,
    },
    on_error: "fail",
  };
}
