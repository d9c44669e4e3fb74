// Every collection with its type, fields and rules.
import { useEffect, useState } from "preact/hooks";
import { api, errorText, type ListReply } from "../api";
import { Alert } from "../components/ui";
import { Link } from "../router";
import { RULES, ruleText, type Collection } from "../schema";

export function useCollections(): { collections: Collection[] | null; error: string } {
  const [collections, setCollections] = useState<Collection[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api<ListReply<Collection>>("GET", "/api/collections?perPage=500")
      .then((r) => setCollections(r.items))
      .catch((err) => setError(errorText(err)));
  }, []);
  return { collections, error };
}

const RULE_LABELS: Record<string, string> = {
  listRule: "List", viewRule: "View", createRule: "Create", updateRule: "Update", deleteRule: "Delete",
};

export function Collections() {
  const { collections, error } = useCollections();
  return (
    <>
      <h1>Collections</h1>
      <Alert>{error}</Alert>
      {!collections && !error && <p role="status">Loading…</p>}
      {collections && (
        <div class="table-wrap">
          <table>
            <caption class="sr-only">Collections</caption>
            <thead>
              <tr><th scope="col">Name</th><th scope="col">Type</th><th scope="col">Fields</th><th scope="col">Rules</th></tr>
            </thead>
            <tbody>
              {collections.map((c) => (
                <tr key={c.id}>
                  <td>
                    <Link href={`/collections/${encodeURIComponent(c.name)}`}>{c.name}</Link>
                    {c.system && <span class="tag">system</span>}
                  </td>
                  <td>{c.type}</td>
                  <td class="wrap">{c.fields.map((f) => f.name).join(", ")}</td>
                  <td class="wrap">
                    <ul class="rules">
                      {RULES.map((r) => (
                        <li key={r}><span class="rule-name">{RULE_LABELS[r]}:</span> <code>{ruleText(c[r])}</code></li>
                      ))}
                    </ul>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

export { RULE_LABELS };
