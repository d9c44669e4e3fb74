// A reader of the block YAML that workflow definitions are written in, keeping the line of every
// key and list entry: it places the validator's findings on lines, reads the inputs a run form
// offers and the schedule, and edits the text without re-writing the rest of it. It reads block
// mappings and lists, plain and quoted scalars, literal and folded block scalars and single-line
// flow collections; anything else is kept as its text.

export type YamlNode =
  | { kind: "map"; line: number; end: number; entries: Array<{ key: string; line: number; value: YamlNode }> }
  | { kind: "seq"; line: number; end: number; items: YamlNode[] }
  | { kind: "scalar"; line: number; end: number; value: unknown };

interface Line {
  no: number;  // 1-based line number
  indent: number;
  text: string;  // without indentation and trailing comment
}

function stripComment(s: string): string {
  let quote = "";
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quote) {
      if (c === "\\" && quote === '"') i++;
      else if (c === quote) quote = "";
    } else if (c === '"' || c === "'") {
      if (i === 0 || /[\s:[{,-]/.test(s[i - 1] ?? "")) quote = c;
    } else if (c === "#" && (i === 0 || /\s/.test(s[i - 1] ?? ""))) {
      return s.slice(0, i).trimEnd();
    }
  }
  return s.trimEnd();
}

// The position of the ":" that ends a mapping key, or -1.
function keyColon(s: string): number {
  let quote = "";
  let depth = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quote) {
      if (c === "\\" && quote === '"') i++;
      else if (c === quote) quote = "";
      continue;
    }
    if ((c === '"' || c === "'") && i === 0) quote = c;
    else if (c === "[" || c === "{") depth++;
    else if (c === "]" || c === "}") depth--;
    else if (c === ":" && depth === 0 && (i + 1 === s.length || s[i + 1] === " " || s[i + 1] === "\t")) return i;
  }
  return -1;
}

function unquoteKey(k: string): string {
  const t = k.trim();
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0]) return scalarValue(t) as string;
  return t;
}

// A scalar or a single-line flow collection.
export function scalarValue(raw: string): unknown {
  const s = raw.trim();
  if (s === "" || s === "~" || s === "null" || s === "Null" || s === "NULL") return null;
  if (s[0] === '"') {
    try {
      return JSON.parse(s) as unknown;
    } catch {
      return s.slice(1, -1);
    }
  }
  if (s[0] === "'") return s.slice(1, s.endsWith("'") ? -1 : undefined).replace(/''/g, "'");
  if (s[0] === "[" || s[0] === "{") {
    const parsed = parseFlow(s, 0);
    if (parsed && parsed.next === s.length) return parsed.value;
    return s;
  }
  if (/^(true|True|TRUE)$/.test(s)) return true;
  if (/^(false|False|FALSE)$/.test(s)) return false;
  if (/^[-+]?(\d+|\d*\.\d+|\d+\.\d*)([eE][-+]?\d+)?$/.test(s)) return Number(s);
  return s;
}

function parseFlow(s: string, at: number): { value: unknown; next: number } | null {
  const ws = (i: number) => {
    while (i < s.length && /\s/.test(s[i] ?? "")) i++;
    return i;
  };
  const open = s[at];
  if (open !== "[" && open !== "{") return null;
  const close = open === "[" ? "]" : "}";
  const list: unknown[] = [];
  const map: Record<string, unknown> = {};
  let i = ws(at + 1);
  if (s[i] === close) return { value: open === "[" ? list : map, next: i + 1 };
  for (;;) {
    i = ws(i);
    let item: unknown;
    if (s[i] === "[" || s[i] === "{") {
      const inner = parseFlow(s, i);
      if (!inner) return null;
      item = inner.value;
      i = inner.next;
    } else {
      let j = i;
      let quote = "";
      for (; j < s.length; j++) {
        const c = s[j];
        if (quote) {
          if (c === "\\" && quote === '"') j++;
          else if (c === quote) quote = "";
        } else if ((c === '"' || c === "'") && j === i) quote = c;
        else if (c === "," || c === close || (open === "{" && c === ":" && /[\s,}]/.test(s[j + 1] ?? " "))) break;
      }
      const text = s.slice(i, j);
      if (open === "{" && s[j] === ":") {
        const key = unquoteKey(text);
        i = ws(j + 1);
        if (s[i] === "[" || s[i] === "{") {
          const inner = parseFlow(s, i);
          if (!inner) return null;
          map[key] = inner.value;
          i = inner.next;
        } else {
          let k = i;
          let q = "";
          for (; k < s.length; k++) {
            const c = s[k];
            if (q) {
              if (c === "\\" && q === '"') k++;
              else if (c === q) q = "";
            } else if ((c === '"' || c === "'") && k === i) q = c;
            else if (c === "," || c === close) break;
          }
          map[key] = scalarValue(s.slice(i, k));
          i = k;
        }
        item = undefined;
      } else {
        item = scalarValue(text);
        i = j;
      }
    }
    if (open === "[") list.push(item);
    i = ws(i);
    if (s[i] === ",") {
      i++;
      continue;
    }
    if (s[i] === close) return { value: open === "[" ? list : map, next: i + 1 };
    return null;
  }
}

export function parseYaml(text: string): YamlNode | null {
  const raw = text.replace(/\r\n?/g, "\n").split("\n");
  const lines: Line[] = [];
  raw.forEach((r, idx) => {
    if (/^\s*(#.*)?$/.test(r) || /^(---|\.\.\.)\s*$/.test(r)) return;
    const indent = r.length - r.trimStart().length;
    lines.push({ no: idx + 1, indent, text: stripComment(r.trimStart()) });
  });
  let pos = 0;

  function block(minIndent: number): YamlNode | null {
    const first = lines[pos];
    if (!first || first.indent < minIndent) return null;
    if (first.text === "-" || first.text.startsWith("- ")) return seq(first.indent);
    if (keyColon(first.text) >= 0) return map(first.indent);
    pos++;
    return { kind: "scalar", line: first.no, end: first.no, value: scalarValue(first.text) };
  }

  function blockScalar(header: string, parentIndent: number, line: number): YamlNode {
    // The raw lines below the key, up to the first one indented no deeper than the key.
    let end = line;
    const body: string[] = [];
    for (let n = line; n < raw.length; n++) {
      const r = raw[n] ?? "";
      const ind = r.length - r.trimStart().length;
      if (r.trim() !== "" && ind <= parentIndent) break;
      body.push(r);
      end = n + 1;
    }
    while (pos < lines.length && (lines[pos]?.no ?? 0) <= end) pos++;
    const cut = Math.min(...body.filter((b) => b.trim()).map((b) => b.length - b.trimStart().length), 1000);
    const texts = body.map((b) => b.slice(cut));
    while (texts.length && texts[texts.length - 1]?.trim() === "") texts.pop();
    const joined = header.startsWith(">") ? texts.join(" ") : texts.join("\n");
    return { kind: "scalar", line, end: Math.max(end, line), value: header.includes("-") ? joined : joined + "\n" };
  }

  function valueAfter(rest: string, indent: number, line: number): YamlNode {
    if (rest === "") {
      const next = lines[pos];
      if (next && (next.indent > indent || (next.indent === indent && (next.text === "-" || next.text.startsWith("- "))))) {
        return block(next.indent) ?? { kind: "scalar", line, end: line, value: null };
      }
      return { kind: "scalar", line, end: line, value: null };
    }
    if (/^[|>][-+0-9]*$/.test(rest)) return blockScalar(rest, indent, line);
    return { kind: "scalar", line, end: line, value: scalarValue(rest) };
  }

  function map(indent: number): YamlNode {
    const node: YamlNode = { kind: "map", line: lines[pos]?.no ?? 0, end: 0, entries: [] };
    while (pos < lines.length) {
      const l = lines[pos];
      if (!l || l.indent !== indent || l.text === "-" || l.text.startsWith("- ")) break;
      const c = keyColon(l.text);
      if (c < 0) {
        pos++;
        continue;
      }
      pos++;
      const value = valueAfter(l.text.slice(c + 1).trim(), indent, l.no);
      node.entries.push({ key: unquoteKey(l.text.slice(0, c)), line: l.no, value });
      node.end = Math.max(l.no, value.end);
    }
    if (lines[pos] && (lines[pos]?.indent ?? 0) > indent) {
      // A line indented deeper than its mapping without a key above it: skip to keep going.
      while (lines[pos] && (lines[pos]?.indent ?? 0) > indent) pos++;
    }
    return node;
  }

  function seq(indent: number): YamlNode {
    const node: YamlNode = { kind: "seq", line: lines[pos]?.no ?? 0, end: 0, items: [] };
    while (pos < lines.length) {
      const l = lines[pos];
      if (!l || l.indent !== indent || !(l.text === "-" || l.text.startsWith("- "))) break;
      const rest = l.text.slice(1).trimStart();
      let item: YamlNode;
      if (rest === "") {
        pos++;
        item = block(indent + 1) ?? { kind: "scalar", line: l.no, end: l.no, value: null };
      } else if (keyColon(rest) >= 0 && !/^["'[{]/.test(rest.replace(/^"[^"]*"\s*:|^'[^']*'\s*:/, "k:"))) {
        // "- key: value" opens a mapping indented as far as its first key.
        lines[pos] = { no: l.no, indent: indent + (l.text.length - rest.length), text: rest };
        item = block(indent + 1) ?? { kind: "scalar", line: l.no, end: l.no, value: null };
      } else if (rest === "|" || rest === ">" || /^[|>][-+0-9]*$/.test(rest)) {
        pos++;
        item = blockScalar(rest, indent, l.no);
      } else {
        pos++;
        item = { kind: "scalar", line: l.no, end: l.no, value: scalarValue(rest) };
      }
      node.items.push(item);
      node.end = Math.max(l.no, item.end);
    }
    return node;
  }

  if (!lines.length) return null;
  const root = block(0);
  return root;
}

export function toValue(node: YamlNode | null | undefined): unknown {
  if (!node) return null;
  if (node.kind === "scalar") return node.value;
  if (node.kind === "seq") return node.items.map(toValue);
  const out: Record<string, unknown> = {};
  for (const e of node.entries) out[e.key] = toValue(e.value);
  return out;
}

export function entry(node: YamlNode | null | undefined, key: string) {
  return node && node.kind === "map" ? node.entries.find((e) => e.key === key) : undefined;
}

// ---- Findings ---------------------------------------------------------------------------------

type Segment = string | number;

function snake(field: string): string {
  return field.replace(/([a-z0-9])([A-Z])/g, "$1_$2").replace(/([A-Z]+)([A-Z][a-z])/g, "$1_$2").toLowerCase();
}

// The place a finding names, as keys and list positions. Findings use either the document's keys
// ("steps[0].config.agent_id", "root") or, from the structural check, the field names of the
// parsed definition followed by the failing keyword ("/Steps/0/Kind/enum", "required").
export function findingSegments(path: string): Segment[] {
  const p = path.trim();
  if (p === "" || p === "root") return [];
  if (isKeyword(p)) return [];
  if (p.startsWith("/")) {
    const parts = p.split("/").filter(Boolean);
    const out: Segment[] = [];
    let free = false;  // inside a mapping of free keys (a step's config)
    for (const part of parts) {
      if (/^\d+$/.test(part)) out.push(Number(part));
      else if (free) {
        out.push(part);
        free = false;
      } else if (/^[A-Z]/.test(part)) {
        out.push(snake(part));
        free = part === "Config" || part === "Conditions";
      } else break;  // the failing keyword
    }
    return out;
  }
  const out: Segment[] = [];
  const re = /([^.[\]]+)|\[(\d+)\]/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(p))) out.push(m[2] !== undefined ? Number(m[2]) : (m[1] ?? ""));
  return out;
}

function isKeyword(p: string): boolean {
  return ["required", "properties", "items", "type", "enum", "minItems", "maxItems", "minLength", "maxLength",
    "pattern", "minimum", "maximum", "uniqueItems", "additionalProperties", "anyOf", "oneOf"].includes(p);
}

export interface FindingPlace {
  line: number;  // 1-based; 0 when the document cannot be read
  exact: boolean;  // false when the line is that of an enclosing key
}

export function placeOf(root: YamlNode | null, path: string, message = ""): FindingPlace {
  const fromMessage = /\bline (\d+)\b/.exec(message);
  if (fromMessage && (path === "root" || path === "")) return { line: Number(fromMessage[1]), exact: true };
  if (!root) return { line: 0, exact: false };
  const segs = findingSegments(path);
  let node: YamlNode = root;
  let line = root.line;
  for (let i = 0; i < segs.length; i++) {
    const s = segs[i];
    if (typeof s === "number") {
      if (node.kind !== "seq" || !node.items[s]) return { line, exact: false };
      node = node.items[s] as YamlNode;
      line = node.line;
    } else {
      const e = entry(node, s ?? "");
      if (!e) return { line, exact: false };
      node = e.value;
      line = e.line;
    }
  }
  return { line, exact: true };
}

// ---- Inputs of a run ---------------------------------------------------------------------------

export interface WorkflowInput {
  name: string;
  type: "string" | "number" | "boolean" | "object" | "array";
  required: boolean;
  default: unknown;
  description: string;
  lookup: string;
  allowed_values: string[];
}

export function inputsOf(root: YamlNode | null): WorkflowInput[] {
  const list = toValue(entry(root, "workflow_inputs")?.value);
  if (!Array.isArray(list)) return [];
  const out: WorkflowInput[] = [];
  for (const v of list) {
    if (!v || typeof v !== "object" || Array.isArray(v)) continue;
    const o = v as Record<string, unknown>;
    const name = typeof o["name"] === "string" ? o["name"] : "";
    if (!name) continue;
    const type = ["string", "number", "boolean", "object", "array"].includes(String(o["type"]))
      ? (o["type"] as WorkflowInput["type"]) : "string";
    out.push({
      name, type, required: o["required"] === true, default: o["default"] ?? null,
      description: typeof o["description"] === "string" ? o["description"] : "",
      lookup: typeof o["lookup"] === "string" ? o["lookup"] : "",
      allowed_values: Array.isArray(o["allowed_values"]) ? o["allowed_values"].map(String) : [],
    });
  }
  return out;
}

// The value a run receives for a form field's text; an Error names what is wrong.
export function inputValue(input: WorkflowInput, text: string): unknown {
  const t = text.trim();
  if (t === "") {
    if (input.required && input.default === null) throw new Error(`${input.name} is required.`);
    return undefined;
  }
  switch (input.type) {
    case "number": {
      const n = Number(t);
      if (!Number.isFinite(n)) throw new Error(`${input.name} must be a number.`);
      return n;
    }
    case "boolean":
      return t === "true";
    case "object":
    case "array": {
      let v: unknown;
      try {
        v = JSON.parse(t) as unknown;
      } catch {
        throw new Error(`${input.name} must be JSON.`);
      }
      if (input.type === "array" ? !Array.isArray(v) : (!v || typeof v !== "object" || Array.isArray(v)))
        throw new Error(`${input.name} must be a JSON ${input.type === "array" ? "list" : "object"}.`);
      return v;
    }
    default:
      return text;
  }
}

// ---- Writing -----------------------------------------------------------------------------------

const PLAIN = /^[A-Za-z_<(][^:#\n]*$/;

function scalarText(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  const s = String(v);
  if (PLAIN.test(s) && s.trim() === s && !/^(true|false|null|yes|no|on|off|~)$/i.test(s) && !/[{}[\],&*!|>'"%@`]/.test(s[0] ?? ""))
    return s;
  return JSON.stringify(s);
}

// A value as block YAML, each line prefixed by `indent` spaces.
export function toYaml(value: unknown, indent = 0): string {
  const pad = " ".repeat(indent);
  if (Array.isArray(value)) {
    if (!value.length) return `${pad}[]\n`;
    return value.map((v) => {
      if (v && typeof v === "object" && (Array.isArray(v) ? v.length : Object.keys(v).length)) {
        const inner = toYaml(v, indent + 2);
        return `${pad}- ${inner.slice(indent + 2)}`;
      }
      return `${pad}- ${v && typeof v === "object" ? (Array.isArray(v) ? "[]" : "{}") : scalarText(v)}\n`;
    }).join("");
  }
  if (value && typeof value === "object") {
    const keys = Object.keys(value);
    if (!keys.length) return `${pad}{}\n`;
    return keys.map((k) => {
      const v = (value as Record<string, unknown>)[k];
      const key = /^[A-Za-z_][A-Za-z0-9_-]*$/.test(k) ? k : JSON.stringify(k);
      if (v && typeof v === "object" && (Array.isArray(v) ? v.length : Object.keys(v).length)) {
        return `${pad}${key}:\n${toYaml(v, Array.isArray(v) ? indent : indent + 2)}`;
      }
      if (typeof v === "string" && v.includes("\n")) {
        return `${pad}${key}: |\n${v.replace(/\n$/, "").split("\n").map((l) => `${pad}  ${l}`).join("\n")}\n`;
      }
      return `${pad}${key}: ${v && typeof v === "object" ? (Array.isArray(v) ? "[]" : "{}") : scalarText(v)}\n`;
    }).join("");
  }
  return `${pad}${scalarText(value)}\n`;
}

function splice(text: string, afterLine: number, insert: string): string {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const body = insert.replace(/\n$/, "").split("\n");
  lines.splice(afterLine, 0, ...body);
  return lines.join("\n");
}

const STEP_KEYS = ["name", "description", "kind", "config", "inputs", "outputs", "save_as", "on_error", "timeout", "retry"];
const CONFIG_KEYS = ["tool_name", "mcp_server_id", "mcp_tool_name", "agent_id", "action"];

// The keys of `o` with the `first` ones in their order before the others (stored templates come
// back with their keys sorted).
function ordered(o: Record<string, unknown>, first: string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of first) if (k in o) out[k] = o[k];
  for (const k of Object.keys(o)) if (!(k in out)) out[k] = o[k];
  return out;
}

// Appends a step to the definition's steps (or puts it before the step at index `before`); a
// taken name gets "_2", "_3"… The text is returned unchanged but for the new lines.
export function insertStep(text: string, step: Record<string, unknown>, before?: number): { text: string; line: number } {
  const root = parseYaml(text);
  const steps = entry(root, "steps");
  const names = new Set<string>();
  if (steps?.value.kind === "seq") {
    for (const it of steps.value.items) {
      const n = entry(it, "name")?.value;
      if (n?.kind === "scalar") names.add(String(n.value));
    }
  }
  const base = typeof step["name"] === "string" && step["name"] ? step["name"] : "step";
  let name = base;
  for (let i = 2; names.has(name); i++) name = `${base}_${i}`;
  const value = ordered({ ...step, name }, STEP_KEYS);
  if (value["config"] && typeof value["config"] === "object" && !Array.isArray(value["config"]))
    value["config"] = ordered(value["config"] as Record<string, unknown>, CONFIG_KEYS);
  if (!steps || steps.value.kind !== "seq") {
    const lines = text.replace(/\n+$/, "").split("\n").length;
    const prefix = text.trim() === "" ? "" : text.replace(/\n*$/, "\n");
    const offset = text.trim() === "" ? 0 : lines;
    return { text: `${prefix}steps:\n${toYaml([value], 2)}`, line: offset + 2 };
  }
  const first = steps.value.items[0];
  const rawLine = text.split(/\r?\n/)[(first?.line ?? steps.line + 1) - 1] ?? "";
  const indent = first ? rawLine.length - rawLine.trimStart().length : 2;
  const ahead = before === undefined ? undefined : steps.value.items[before];
  const at = ahead ? ahead.line - 1 : steps.value.end;
  return { text: splice(text, at, toYaml([value], indent)), line: at + 1 };
}

// Writes the cron expression and time zone of the trigger's schedule, and makes the trigger
// scheduled; other lines stay as they are.
export function setSchedule(text: string, cron: string, timezone: string): string {
  const root = parseYaml(text);
  const trigger = entry(root, "trigger");
  const src = text.replace(/\r\n?/g, "\n").split("\n");
  const indentOf = (line: number) => {
    const r = src[line - 1] ?? "";
    return r.length - r.trimStart().length;
  };
  const setLine = (line: number, key: string, value: string) => {
    src[line - 1] = `${" ".repeat(indentOf(line))}${key}: ${value}`;
  };
  if (!trigger || trigger.value.kind !== "map") {
    const block = `trigger:\n  kind: scheduled\n  contexts: [scheduled]\n  schedule:\n    cron_expression: ${scalarText(cron)}\n` +
      `    timezone: ${scalarText(timezone || "UTC")}\n`;
    return `${text.replace(/\n*$/, "\n")}${block}`;
  }
  const t = trigger.value;
  const kind = entry(t, "kind");
  const schedule = entry(t, "schedule");
  const childIndent = t.entries[0] ? indentOf(t.entries[0].line) : indentOf(trigger.line) + 2;
  const pieces: Array<{ after: number; text: string }> = [];
  if (kind && kind.value.kind === "scalar" && kind.value.end === kind.line) setLine(kind.line, "kind", "scheduled");
  if (schedule && schedule.value.kind === "map") {
    const s = schedule.value;
    const cronEntry = entry(s, "cron_expression");
    const tzEntry = entry(s, "timezone");
    const inner = s.entries[0] ? indentOf(s.entries[0].line) : childIndent + 2;
    if (cronEntry && cronEntry.value.end === cronEntry.line) setLine(cronEntry.line, "cron_expression", scalarText(cron));
    else pieces.push({ after: schedule.line, text: `${" ".repeat(inner)}cron_expression: ${scalarText(cron)}` });
    if (tzEntry && tzEntry.value.end === tzEntry.line) setLine(tzEntry.line, "timezone", scalarText(timezone || "UTC"));
    else pieces.push({ after: s.end, text: `${" ".repeat(inner)}timezone: ${scalarText(timezone || "UTC")}` });
  } else {
    if (schedule) src.splice(schedule.line - 1, schedule.value.end - schedule.line + 1);
    const pad = " ".repeat(childIndent);
    const at = schedule ? schedule.line - 1 : t.end;
    pieces.push({ after: at, text: `${pad}schedule:\n${pad}  cron_expression: ${scalarText(cron)}\n${pad}  timezone: ${scalarText(timezone || "UTC")}` });
  }
  pieces.sort((a, b) => b.after - a.after).forEach((p) => src.splice(p.after, 0, ...p.text.split("\n")));
  return src.join("\n");
}
