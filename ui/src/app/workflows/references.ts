// The records a definition refers to by id (agents, MCP servers, documents, workspaces, other
// workflows) and the tools it names: which kind a config key wants, putting a chosen one into the
// text at the cursor (over a <<placeholder>> there) with its name beside it as a comment, and
// finding the known ids and the unfilled placeholders of a text.

export type RefKind = "agent" | "tool" | "mcp_server" | "document" | "workspace" | "workflow";

export interface RefOption {
  kind: RefKind;
  value: string;  // what goes into the definition: an id, or a tool's name
  name: string;   // what a person reads
  detail?: string;
  askFirst?: string[];  // an agent's tools that its policy has ask first
}

export const REF_KINDS: Array<{ kind: RefKind; label: string }> = [
  { kind: "agent", label: "Agents" },
  { kind: "tool", label: "Tools" },
  { kind: "mcp_server", label: "MCP servers" },
  { kind: "document", label: "Documents" },
  { kind: "workspace", label: "Workspaces" },
  { kind: "workflow", label: "Workflows" },
];

const KEY_KINDS: Record<string, RefKind> = {
  agent_id: "agent",
  tool_name: "tool",
  mcp_server_id: "mcp_server",
  document_id: "document",
  document_ids: "document",
  memory_doc_id: "document",
  workspace_id: "workspace",
  workspace_ids: "workspace",
  scope_id: "workspace",
  workflow_id: "workflow",
  workflow_name: "workflow",
};

// The key of the line the cursor is on ("agent_id: |" or "- |" below "document_ids:"), or "".
export function keyAt(text: string, cursor: number): string {
  const lines = text.slice(0, cursor).split("\n");
  const here = lines[lines.length - 1] ?? "";
  const own = /^\s*(?:-\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*:/.exec(here);
  if (own) return own[1] ?? "";
  // A list entry: the key of the nearest line above with less indentation.
  const indent = here.length - here.trimStart().length;
  for (let i = lines.length - 2; i >= 0; i--) {
    const l = lines[i] ?? "";
    if (!l.trim()) continue;
    const ind = l.length - l.trimStart().length;
    if (ind < indent || (ind === indent && !/^\s*-/.test(here))) {
      const m = /^\s*(?:-\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*:\s*$/.exec(l);
      return m ? m[1] ?? "" : "";
    }
  }
  return "";
}

// The kind of record a config key takes, or null.
export function kindForKey(key: string): RefKind | null {
  return KEY_KINDS[key] ?? null;
}

// What a kind puts into the text: a workflow_name key takes the workflow's name, not its id.
export function valueFor(option: RefOption, key: string): string {
  return option.kind === "workflow" && key === "workflow_name" ? option.name : option.value;
}

// Puts `value` into `text` over the selection [start, end), or over the <<placeholder>> the cursor
// is in. When nothing but blanks follows on the line (and the line holds no flow collection or
// comment), the name follows as a comment, so the id reads as what it is.
export function insertReference(text: string, start: number, end: number, value: string, name: string):
  { text: string; cursor: number } {
  let from = start;
  let to = end;
  if (from === to) {
    const lineStart = text.lastIndexOf("\n", from - 1) + 1;
    const lineEnd = text.indexOf("\n", from) < 0 ? text.length : text.indexOf("\n", from);
    const line = text.slice(lineStart, lineEnd);
    const re = /<<[^<>\n]*>>/g;
    for (let m = re.exec(line); m; m = re.exec(line)) {
      const a = lineStart + m.index;
      const b = a + m[0].length;
      if (from >= a && from <= b) {
        from = a;
        to = b;
        break;
      }
    }
  }
  // A YAML plain scalar cannot start with some characters; quote those values.
  const quoted = /^[A-Za-z0-9_./-][^#:]*$/.test(value) && !/\s$/.test(value) ? value : JSON.stringify(value);
  const lineEnd = text.indexOf("\n", to) < 0 ? text.length : text.indexOf("\n", to);
  const lineStart = text.lastIndexOf("\n", from - 1) + 1;
  const rest = text.slice(to, lineEnd);
  const before = text.slice(lineStart, from);
  const comment = name && name !== value && !rest.trim() && !/[[{#]/.test(before) && /:\s*$|-\s*$/.test(before)
    ? ` # ${name.replace(/\s+/g, " ")}` : "";
  const inserted = quoted + comment;
  return { text: text.slice(0, from) + inserted + text.slice(to), cursor: from + inserted.length };
}

export interface FoundRef {
  line: number;
  option: RefOption;
}

// The known records whose ids appear in the text, with their lines.
export function refsIn(text: string, known: Map<string, RefOption>): FoundRef[] {
  const out: FoundRef[] = [];
  text.split("\n").forEach((l, i) => {
    for (const m of l.matchAll(/\b[a-z0-9]{15}\b/g)) {
      const option = known.get(m[0]);
      if (option) out.push({ line: i + 1, option });
    }
  });
  return out;
}

// The <<placeholders>> left in the text, with their lines.
export function placeholdersIn(text: string): Array<{ line: number; text: string }> {
  const out: Array<{ line: number; text: string }> = [];
  text.split("\n").forEach((l, i) => {
    const body = l.replace(/\s#.*$/, "");
    for (const m of body.matchAll(/<<[^<>\n]*>>/g)) out.push({ line: i + 1, text: m[0] });
  });
  return out;
}
