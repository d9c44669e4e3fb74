// The account's workspaces as options of a scope selector.
import { useEffect, useState } from "preact/hooks";
import { listAll } from "../api/client";
import type { WorkspaceRecord } from "../api/types";
import { pathTo } from "./workspaceTree";

export function useWorkspaceOptions(): Array<{ value: string; label: string }> {
  const [options, setOptions] = useState<Array<{ value: string; label: string }>>([]);
  useEffect(() => {
    listAll<WorkspaceRecord>("vq_workspaces", { sort: "name" }).then((list) => {
      setOptions(list.map((w) => ({ value: w.id, label: pathTo(list, w.id).map((p) => p.name).join(" / ") }))
        .sort((a, b) => a.label.localeCompare(b.label)));
    }, () => setOptions([]));
  }, []);
  return options;
}
