// The workspace tree: links to each workspace, drag and drop to move one under another (or to
// the top level), and a form for a new top-level workspace.
import { useState } from "preact/hooks";
import type { WorkspaceRecord } from "../api/types";
import { buildTree, subtreeIds, type TreeNode } from "./workspaceTree";

interface Props {
  list: WorkspaceRecord[];
  selected: string;
  onMove: (id: string, parent: string) => void;
  onCreate: (name: string) => Promise<boolean>;
  onRefuse: (message: string) => void;
}

const DRAG_TYPE = "application/x-tallowfen-workspace";

export function WorkspaceTree({ list, selected, onMove, onCreate, onRefuse }: Props) {
  const [dragging, setDragging] = useState("");
  const [over, setOver] = useState<string | null>(null);
  const [name, setName] = useState("");

  const canDrop = (target: string) => !!dragging && !subtreeIds(list, dragging).has(target);

  const dropProps = (target: string) => ({
    onDragOver: (e: DragEvent) => {
      if (!dragging || (target !== "" && !canDrop(target))) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
      setOver(target);
    },
    onDragLeave: () => setOver(null),
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      const id = e.dataTransfer?.getData(DRAG_TYPE) || dragging;
      setOver(null);
      setDragging("");
      if (id && id !== target && (target === "" || !subtreeIds(list, id).has(target))) onMove(id, target);
    },
  });

  const renderNode = (n: TreeNode) => (
    <li key={n.ws.id}>
      <a href={`/kw/w/${n.ws.id}`} draggable
        class={`tree-item${over === n.ws.id ? " drop-target" : ""}`}
        aria-current={n.ws.id === selected ? "page" : undefined}
        onDragStart={(e: DragEvent) => {
          e.dataTransfer?.setData(DRAG_TYPE, n.ws.id);
          if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
          setDragging(n.ws.id);
        }}
        onDragEnd={() => {
          setDragging("");
          setOver(null);
        }}
        {...dropProps(n.ws.id)}>
        {n.ws.name}
      </a>
      {n.children.length > 0 && <ul>{n.children.map(renderNode)}</ul>}
    </li>
  );

  const tree = buildTree(list);
  return (
    <nav class="tree" aria-label="Workspace tree">
      <h2 class="pane-title">Workspaces</h2>
      {tree.length === 0 ? <p class="muted">No workspaces yet.</p> : <ul>{tree.map(renderNode)}</ul>}
      {dragging && (
        <p class={`drop-root${over === "" ? " drop-target" : ""}`} {...dropProps("")}>Drop here for the top level</p>
      )}
      <form class="inline-form" onSubmit={(e) => {
        e.preventDefault();
        const n = name.trim();
        if (!n) {
          onRefuse("Type a name for the new workspace first.");
          return;
        }
        void onCreate(n).then((ok) => ok && setName(""));
      }}>
        <label for="new-root-ws" class="visually-hidden">New workspace name</label>
        <input id="new-root-ws" placeholder="New workspace" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <button type="submit">Add</button>
      </form>
    </nav>
  );
}
