// Collections as the server describes them, and what the pages derive from them.
import type { RecordData } from "./api";

export interface Field {
  id: string;
  name: string;
  type: string;
  required: boolean;
  hidden: boolean;
  presentable: boolean;
  system: boolean;
  min?: number | null;
  max?: number | null;
  pattern?: string;
  onlyInt?: boolean;
  values?: string[];
  maxSelect?: number;
  minSelect?: number;
  collectionId?: string;
  cascadeDelete?: boolean;
  maxSize?: number;
  mimeTypes?: string[];
  protected?: boolean;
  onCreate?: boolean;
  onUpdate?: boolean;
}

export interface Collection {
  id: string;
  name: string;
  type: "base" | "view" | "auth";
  system: boolean;
  fields: Field[];
  indexes: string[];
  listRule: string | null;
  viewRule: string | null;
  createRule: string | null;
  updateRule: string | null;
  deleteRule: string | null;
  viewQuery?: string;
}

export const RULES = ["listRule", "viewRule", "createRule", "updateRule", "deleteRule"] as const;

export function ruleText(rule: string | null): string {
  if (rule === null) return "Superusers only";
  if (rule === "") return "Anyone";
  return rule;
}

export function isMultiple(f: Field): boolean {
  return (f.type === "select" || f.type === "relation" || f.type === "file") && (f.maxSelect ?? 0) > 1;
}

// The fields a record's reply carries (hidden ones and password hashes never come back).
export function visibleFields(c: Collection): Field[] {
  return c.fields.filter((f) => !f.hidden && f.type !== "password");
}

// The fields a form edits: visible, not written by the server itself.
export function editableFields(c: Collection): Field[] {
  return visibleFields(c).filter((f) => f.name !== "id" && f.type !== "autodate");
}

// A short label for a record: its presentable fields, else a name-like field, else the id.
export function recordLabel(c: Collection | undefined, r: RecordData): string {
  if (!c) return r.id;
  const presentable = c.fields.filter((f) => f.presentable && !f.hidden).map((f) => r[f.name]);
  const shown = presentable.filter((v) => v !== undefined && v !== null && v !== "").map(String);
  if (shown.length) return shown.join(", ");
  for (const name of ["name", "title", "email", "label", "username", "slug"]) {
    const v = r[name];
    if (typeof v === "string" && v) return v;
  }
  return r.id;
}

export function asList(v: unknown): string[] {
  if (Array.isArray(v)) return v.map(String).filter((s) => s !== "");
  if (v === undefined || v === null || v === "") return [];
  return [String(v)];
}

export function shortText(v: unknown, max = 80): string {
  let text: string;
  if (v === null || v === undefined) text = "";
  else if (typeof v === "string") text = v;
  else text = JSON.stringify(v);
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

// Ids safe to put into a filter literal.
export function safeIds(ids: string[]): string[] {
  return ids.filter((id) => /^[A-Za-z0-9_-]{1,64}$/.test(id));
}

export function idFilter(ids: string[]): string {
  return safeIds(ids).map((id) => `id='${id}'`).join(" || ");
}
