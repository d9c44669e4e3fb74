// The account's workspaces as a tree, built from the flat record list.
import type { WorkspaceRecord } from "../api/types";

export interface TreeNode {
  ws: WorkspaceRecord;
  children: TreeNode[];
}

export function buildTree(list: WorkspaceRecord[]): TreeNode[] {
  const nodes = new Map<string, TreeNode>();
  for (const ws of list) nodes.set(ws.id, { ws, children: [] });
  const roots: TreeNode[] = [];
  for (const node of nodes.values()) {
    const parent = node.ws.parent ? nodes.get(node.ws.parent) : undefined;
    if (parent && parent !== node) parent.children.push(node);
    else roots.push(node);
  }
  const sort = (a: TreeNode[]) => {
    a.sort((x, y) => x.ws.name.localeCompare(y.ws.name));
    a.forEach((n) => sort(n.children));
  };
  sort(roots);
  return roots;
}

// The chain from the root to `id` (inclusive); empty when unknown. Stops on a cycle.
export function pathTo(list: WorkspaceRecord[], id: string): WorkspaceRecord[] {
  const byId = new Map(list.map((w) => [w.id, w]));
  const chain: WorkspaceRecord[] = [];
  const seen = new Set<string>();
  let cur = byId.get(id);
  while (cur && !seen.has(cur.id)) {
    seen.add(cur.id);
    chain.unshift(cur);
    cur = cur.parent ? byId.get(cur.parent) : undefined;
  }
  return chain;
}

// `id` and every workspace below it.
export function subtreeIds(list: WorkspaceRecord[], id: string): Set<string> {
  const out = new Set<string>([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const w of list) {
      if (w.parent && out.has(w.parent) && !out.has(w.id)) {
        out.add(w.id);
        grew = true;
      }
    }
  }
  return out;
}
