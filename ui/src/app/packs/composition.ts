// A pack's composition from the records a person picked: each item gets a ref (a name that the
// archive's placeholders can carry) and depends on the items whose ids its text mentions, so that
// installation creates them first.
import type { CompositionItem, DocumentRecord, IdOccurrence, PackItemKind } from "../../api/types";

export interface Picked {
  kind: PackItemKind;
  id: string;
  name: string;
}

// "[a-zA-Z_][a-zA-Z0-9_]*" made of the kind and the name, unique among `taken`.
export function refFor(kind: string, name: string, taken: Set<string>): string {
  const slug = name.toLowerCase().normalize("NFKD").replace(/[^a-z0-9]+/g, "_").replace(/^_+|_+$/g, "").slice(0, 40);
  const base = slug ? `${kind}_${slug}` : kind;
  let ref = base;
  for (let i = 2; taken.has(ref); i++) ref = `${base}_${i}`;
  taken.add(ref);
  return ref;
}

export function compose(picked: Picked[], occurrences: IdOccurrence[] | null = null): CompositionItem[] {
  const taken = new Set<string>();
  const items: CompositionItem[] = picked.map((p) => ({ ref: refFor(p.kind, p.name, taken), kind: p.kind, source_id: p.id, name: p.name }));
  const bySource = new Map(items.map((i) => [i.source_id, i]));
  for (const o of occurrences ?? []) {
    const colon = o.source.indexOf(":");
    const from = bySource.get(colon >= 0 ? o.source.slice(colon + 1) : o.source);
    const to = bySource.get(o.id);
    // An edge that would close a cycle is left out: the archive must be installable in order.
    if (!from || !to || from === to || reaches(items, to.ref, from.ref)) continue;
    const deps = from.depends_on ?? [];
    if (!deps.includes(to.ref)) from.depends_on = [...deps, to.ref];
  }
  return items;
}

// Whether `from` depends on `to`, directly or through other items.
function reaches(items: CompositionItem[], from: string, to: string): boolean {
  const deps = new Map(items.map((i) => [i.ref, i.depends_on ?? []]));
  const seen = new Set<string>();
  const stack = [from];
  while (stack.length) {
    const ref = stack.pop() as string;
    if (ref === to) return true;
    if (seen.has(ref)) continue;
    seen.add(ref);
    stack.push(...(deps.get(ref) ?? []));
  }
  return false;
}

// The documents a pack may carry: the processed ones (a failed or unfinished document has no
// text to carry), and the names of those left out.
export function offeredDocuments(docs: Array<Pick<DocumentRecord, "id" | "name" | "title" | "status">>): { offered: Picked[]; left: string[] } {
  const offered: Picked[] = [];
  const left: string[] = [];
  for (const d of docs) {
    if (d.status === "processed") offered.push({ kind: "document", id: d.id, name: d.title || d.name });
    else left.push(d.title || d.name || d.id);
  }
  return { offered, left };
}
