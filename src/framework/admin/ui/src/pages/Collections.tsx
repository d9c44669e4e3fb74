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

// "Rules: 3 filters, 2 superusers only" for a row that hides its rules.
export function ruleSummary(c: Collection): string {
  const counts = { filter: 0, anyone: 0, superusers: 0 };
  for (const r of RULES) {
    const rule = c[r];
    if (rule === null || rule === undefined) counts.superusers++;
    else if (rule === "") counts.anyone++;
    else counts.filter++;
  }
  const parts = [
    counts.filter ? `${counts.filter} filter${counts.filter > 1 ? "s" : ""}` : "",
    counts.anyone ? `${counts.anyone} anyone` : "",
    counts.superusers ? `${counts.superusers} superusers only` : "",
  ].filter(Boolean);
  return `Rules: ${parts.join(", ")}`;
}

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
                  <td class="wrap">
                    {c.fields.length <= 6 ? c.fields.map((f) => f.name).join(", ") : (
                      <details class="rules">
                        <summary>{c.fields.slice(0, 4).map((f) => f.name).join(", ")} and {c.fields.length - 4} more
                          <span class="sr-only"> fields of {c.name}</span></summary>
                        {c.fields.map((f) => f.name).join(", ")}
                      </details>
                    )}
                  </td>
                  <td class="wrap">
                    {/* The rules are long filter texts: a summary, and the rules themselves on demand. */}
                    <details class="rules">
                      <summary>{ruleSummary(c)}<span class="sr-only"> of {c.name}</span></summary>
                      <ul class="rules">
                        {RULES.map((r) => (
                          <li key={r}><span class="rule-name">{RULE_LABELS[r]}:</span> <code>{ruleText(c[r])}</code></li>
                        ))}
                      </ul>
                    </details>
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
