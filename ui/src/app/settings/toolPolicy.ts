// The agent editor's tool policy: one access mode per built-in tool or sub-action, turned into
// the stored tool configuration and back.
import type { AgentToolConfig, ToolAccessMode, ToolCatalogItem } from "../../api/types";

// Policy key "tool" for a plain tool, "tool:value" for each sub-action of a compound one.
export type ModeMap = Record<string, ToolAccessMode>;

export function keysOf(item: ToolCatalogItem): string[] {
  return item.axis && item.values?.length ? item.values.map((v) => `${item.tool_name}:${v}`) : [item.tool_name];
}

const MODES: ToolAccessMode[] = ["whitelisted", "requires_approval", "excluded"];
const validMode = (m: unknown): ToolAccessMode => (MODES.includes(m as ToolAccessMode) ? (m as ToolAccessMode) : "whitelisted");

// The modes a stored configuration gives the catalog's tools.
export function modesFrom(config: AgentToolConfig | null | undefined, catalog: ToolCatalogItem[]): ModeMap {
  const allowAll = config ? config.allow_all : true;
  const base: ToolAccessMode = allowAll && config?.default_for_unlisted !== "deny" ? "whitelisted" : "excluded";
  const modes: ModeMap = {};
  for (const item of catalog) for (const k of keysOf(item)) modes[k] = base;
  for (const entry of config?.entries ?? []) {
    if (entry.kind !== "internal" || !entry.tool_name) continue;
    const name = entry.tool_name.trim();
    const item = catalog.find((c) => c.tool_name === name);
    if (!item) continue;
    if (!entry.actions?.length) {
      for (const k of keysOf(item)) modes[k] = "whitelisted";
      continue;
    }
    for (const a of entry.actions) {
      const key = a.name.trim() ? `${item.tool_name}:${a.name.trim()}` : item.tool_name;
      if (key in modes) modes[key] = validMode(a.mode);
    }
  }
  return modes;
}

// Whether a policy key of the catalog changes or deletes data or sends mail.
export function changesData(item: ToolCatalogItem, key: string): boolean {
  const sub = key.includes(":") ? key.slice(key.indexOf(":") + 1) : "";
  return sub ? !!item.changing_values?.includes(sub) : !!item.changes_data;
}

// The modes a new agent starts with: what only reads is allowed, what changes or deletes data or
// sends mail asks first.
export function safeModes(catalog: ToolCatalogItem[]): ModeMap {
  const modes: ModeMap = {};
  for (const item of catalog) {
    for (const k of keysOf(item)) modes[k] = changesData(item, k) ? "requires_approval" : "whitelisted";
  }
  return modes;
}

// A configuration that gives exactly these modes; tools of MCP servers keep what the stored
// configuration says of them.
export function configFrom(modes: ModeMap, catalog: ToolCatalogItem[], previous: AgentToolConfig | null | undefined): AgentToolConfig {
  const entries: NonNullable<AgentToolConfig["entries"]> = (previous?.entries ?? []).filter((e) => e.kind === "mcp");
  for (const item of catalog) {
    const compound = !!(item.axis && item.values?.length);
    entries.push({
      kind: "internal",
      tool_name: item.tool_name,
      actions: compound
        ? (item.values ?? []).map((v) => ({ name: v, mode: modes[`${item.tool_name}:${v}`] ?? "whitelisted" }))
        : [{ name: "", mode: modes[item.tool_name] ?? "whitelisted" }],
    });
  }
  return { allow_all: previous ? previous.allow_all : true, default_for_unlisted: previous?.default_for_unlisted ?? "allow", entries };
}
