// Search: keyword, vector or hybrid over one workspace or all, the hits with their document and
// heading, and the answer streamed with citations that link to the hits.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, realtime, search, type AuthState } from "../api/client";
import type { Citation, RAGResponseChunk, SearchResponse, SearchResult, SearchType } from "../api/types";
import { Check, Select } from "../components/Field";
import { Status, type StatusValue } from "../components/Status";
import { hasExtension, isPlainText, linkMarkers, pipeTable } from "../lib/citations";
import { markdownToPlain, renderMarkdown } from "../lib/markdown";
import { useWorkspaceOptions } from "./useWorkspaceOptions";

interface Answer {
  text: string;
  done: boolean;
  citations: Citation[];
  error: string;
}

// The first `n` characters (whole code points) of a text.
function clip(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n).join("") + "…" : text;
}

// Whether a hit's document is plain text, whose snippet is shown as it stands.
function plainHit(r: SearchResult): boolean {
  const name = r.document_name ?? "";
  return isPlainText(name) || (name !== "" && !hasExtension(name));
}

// The headings of a hit as plain text, without the document's own name, which its header
// shows already.
function headingsOf(r: SearchResult): string {
  const name = (r.document_name ?? "").trim().toLowerCase();
  const bare = name.replace(/\.[a-z0-9]+$/, "");
  return (r.headings ?? "").split(" | ").map((h) => markdownToPlain(h.trim()).replace(/\s+/g, " "))
    .filter((h) => h && h.toLowerCase() !== name && h.toLowerCase() !== bare).join(" › ");
}

const SCORE_HINT: Record<string, string> = {
  keyword: "Keyword relevance (BM25): higher means the words of the search weigh more in this passage.",
  vector: "Similarity of meaning between the search and this passage, from 0 to 1: higher is closer.",
};

// A hit's text: a table (a CSV file's rows) as a table, anything else as plain text (the
// Markdown of a converted document without its marks).
function Snippet({ text, plain }: { text: string; plain: boolean }) {
  const table = plain ? null : pipeTable(text);
  if (!table) {
    if (plain) return <p class="snippet">{clip(text.trim(), 400)}</p>;
    // The headings above the passage are in the hit's header already.
    const body = text.replace(/^\s*(#{1,6}\s+[^\n]*\n+)+/, "");
    return <p class="snippet">{clip(markdownToPlain(body || text).replace(/\s+/g, " ") || text, 400)}</p>;
  }
  const rows = table.rows.slice(0, 8);
  return (
    <div class="snippet">
      {table.before && <p>{clip(table.before.replace(/^#+\s*/gm, ""), 200)}</p>}
      <div class="table-scroll" tabIndex={0} role="group" aria-label="Rows of the hit">
        <table class="hit-table">
          {table.head && <thead><tr>{table.head.map((c, i) => <th key={i} scope="col">{c}</th>)}</tr></thead>}
          <tbody>{rows.map((r, i) => <tr key={i}>{r.map((c, j) => <td key={j}>{c}</td>)}</tr>)}</tbody>
        </table>
      </div>
      {table.rows.length > rows.length && <p class="muted">and {table.rows.length - rows.length} more rows</p>}
    </div>
  );
}

function hitIndex(results: SearchResult[], c: Citation): number {
  return results.findIndex((r) => r.document_id === c.document_id && (r.chunk_index ?? 0) === (c.chunk_index ?? 0));
}

export function SearchPage(_props: { user: AuthState }) {
  const [query, setQuery] = useState("");
  const [type, setType] = useState<SearchType>("hybrid");
  const [scope, setScope] = useState("");
  const [withAnswer, setWithAnswer] = useState(true);
  const [reply, setReply] = useState<SearchResponse | null>(null);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const [busy, setBusy] = useState(false);
  const [target, setTarget] = useState(0);  // the hit a source marker led to
  const unsubscribe = useRef<(() => void) | null>(null);
  const options = useWorkspaceOptions();

  useEffect(() => () => unsubscribe.current?.(), []);

  const submit = async (e: Event) => {
    e.preventDefault();
    const q = query.trim();
    if (!q) {
      setReply(null);
      setAnswer(null);
      setStatus({ kind: "error", text: "Type what you are looking for." });
      return;
    }
    unsubscribe.current?.();
    unsubscribe.current = null;
    setBusy(true);
    setTarget(0);
    setStatus({ kind: "info", text: "Searching…" });
    setAnswer(null);
    const req = { query: q, search_type: type, workspace_ids: scope ? [scope] : [], generate_response: withAnswer };
    try {
      if (withAnswer && realtime.failing) {
        // Without realtime the answer comes whole with the results.
        const r = await search.run(req);
        setReply(r);
        const ai = r.ai_response;
        setAnswer({ text: ai?.content ?? ai?.response ?? "", done: true, citations: ai?.citations ?? [], error: "" });
      } else {
        const r = await search.stream(req);
        setReply(r.search_response);
        if (withAnswer) {
          setAnswer({ text: "", done: false, citations: [], error: "" });
          unsubscribe.current = realtime.subscribe(r.topic, (data) => {
            const chunk = data as RAGResponseChunk;
            setAnswer((prev) => {
              const a = prev ?? { text: "", done: false, citations: [], error: "" };
              return {
                text: a.text + (chunk.content ?? ""),
                done: a.done || chunk.is_last,
                citations: chunk.citations ?? a.citations,
                error: chunk.error ?? a.error,
              };
            });
            if (chunk.is_last) {
              unsubscribe.current?.();
              unsubscribe.current = null;
            }
          });
        }
      }
      setStatus(null);
    } catch (err) {
      // The hits of an earlier search do not answer this one.
      setReply(null);
      setAnswer(null);
      setStatus({ kind: "error", text: errorText(err) });
    } finally {
      setBusy(false);
    }
  };

  const results = reply?.results ?? [];
  // A source marker of the answer goes to its hit and marks it.
  const followMarker = (e: MouseEvent) => {
    const a = (e.target as Element | null)?.closest?.("a");
    const m = /^#hit-(\d+)$/.exec(a?.getAttribute("href") ?? "");
    if (!m) return;
    e.preventDefault();
    const n = Number(m[1]);
    const el = document.getElementById(`hit-${n}`);
    if (!el) return;
    setTarget(n);
    el.scrollIntoView({ block: "start" });
    el.focus({ preventScroll: true });
  };
  const hybrid = reply?.search_type === "hybrid";
  return (
    <section>
      <div class="section-head">
        <h1>Search</h1>
        <a href="/docs/features/search">How search and citations work</a>
      </div>
      <form class="search-form" onSubmit={(e) => void submit(e)} role="search">
        <div class="field grow">
          <label for="search-q">Search your documents</label>
          <input id="search-q" type="search" value={query} onInput={(e) => setQuery(e.currentTarget.value)}
            placeholder="Ask a question or type keywords" />
        </div>
        <Select label="Kind" name="search_type" value={type} onChange={(v) => setType(v as SearchType)}
          options={[{ value: "hybrid", label: "Hybrid" }, { value: "keyword", label: "Keyword" }, { value: "vector", label: "Vector" }]} />
        <Select label="Workspace" name="scope" value={scope} onChange={setScope}
          options={[{ value: "", label: "All workspaces" }, ...options]} />
        <Check label="Answer with sources" name="answer" checked={withAnswer} onChange={setWithAnswer} />
        <button type="submit" disabled={busy}>Search</button>
      </form>
      <Status value={status} />
      {answer && (
        <section class="answer" aria-labelledby="answer-title" aria-busy={!answer.done}>
          <h2 id="answer-title">Answer</h2>
          {answer.error ? <p class="status error" role="alert">{answer.error}</p> : null}
          {answer.text ? <div class="markdown" onClick={followMarker}
              dangerouslySetInnerHTML={{ __html: renderMarkdown(linkMarkers(answer.text, results.length)) }} />
            : !answer.done ? <p class="muted">Writing the answer…</p> : !answer.error ? <p class="muted">No answer for this search.</p> : null}
          {answer.citations.length > 0 && (
            <>
              <h3>Sources</h3>
              <ol class="citations" onClick={followMarker}>
                {answer.citations.map((c, i) => {
                  const hit = hitIndex(results, c);
                  return (
                    <li key={i}>
                      {hit >= 0 ? <a href={`#hit-${hit + 1}`}>{c.document_name || c.document_id}</a> : c.document_name || c.document_id}
                      {c.chunk_index ? <span class="muted"> · part {c.chunk_index}</span> : null}
                    </li>
                  );
                })}
              </ol>
            </>
          )}
        </section>
      )}
      {reply && (
        <section aria-labelledby="hits-title">
          <h2 id="hits-title">{results.length} {results.length === 1 ? "hit" : "hits"} <span class="muted">in {reply.time} ms</span></h2>
          {hybrid && results.length > 0 && (
            <p class="muted">Hybrid search orders the hits by their keyword and meaning ranks together, best first.</p>
          )}
          <ol class="hits">
            {results.map((r, i) => {
              const heads = headingsOf(r);
              return (
                <li key={r.id} id={`hit-${i + 1}`} tabIndex={-1} class={target === i + 1 ? "targeted" : undefined}>
                  <p class="hit-head">
                    <span class="hit-no">{i + 1}</span>
                    {r.workspace_id && r.document_id
                      ? <a href={`/kw/w/${r.workspace_id}/d/${r.document_id}?chunk=${r.chunk_index ?? 0}`}
                          aria-label={`${r.document_name || r.document_id}, at this passage`}>{r.document_name || r.document_id}</a>
                      : <strong>{r.document_name || "Document"}</strong>}
                    {heads && <span class="muted"> · {heads}</span>}
                    {!hybrid && (
                      <span class="score" title={SCORE_HINT[reply.search_type] ?? "Relevance: higher is better."}>
                        <span class="visually-hidden">Score </span>{r.score.toFixed(2)}
                      </span>
                    )}
                  </p>
                  <Snippet text={r.content} plain={plainHit(r)} />
                </li>
              );
            })}
          </ol>
        </section>
      )}
    </section>
  );
}
