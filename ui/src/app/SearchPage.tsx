// Search: keyword, vector or hybrid over one workspace or all, the hits with their document and
// heading, and the answer streamed with citations that link to the hits.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, realtime, search, type AuthState } from "../api/client";
import type { Citation, RAGResponseChunk, SearchResponse, SearchResult, SearchType } from "../api/types";
import { Check, Select } from "../components/Field";
import { Status, type StatusValue } from "../components/Status";
import { renderMarkdown } from "../lib/markdown";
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
  const unsubscribe = useRef<(() => void) | null>(null);
  const options = useWorkspaceOptions();

  useEffect(() => () => unsubscribe.current?.(), []);

  const submit = async (e: Event) => {
    e.preventDefault();
    const q = query.trim();
    if (!q) {
      setStatus({ kind: "error", text: "Type what you are looking for." });
      return;
    }
    unsubscribe.current?.();
    unsubscribe.current = null;
    setBusy(true);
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
      setStatus({ kind: "error", text: errorText(err) });
    } finally {
      setBusy(false);
    }
  };

  const results = reply?.results ?? [];
  return (
    <section>
      <h1>Search</h1>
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
          {answer.text ? <div class="markdown" dangerouslySetInnerHTML={{ __html: renderMarkdown(answer.text) }} />
            : !answer.done ? <p class="muted">Writing the answer…</p> : !answer.error ? <p class="muted">No answer for this search.</p> : null}
          {answer.citations.length > 0 && (
            <>
              <h3>Sources</h3>
              <ol class="citations">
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
          <ol class="hits">
            {results.map((r, i) => (
              <li key={r.id} id={`hit-${i + 1}`} tabIndex={-1}>
                <p class="hit-head">
                  {r.workspace_id && r.document_id
                    ? <a href={`/kw/w/${r.workspace_id}/d/${r.document_id}`}>{r.document_name || r.document_id}</a>
                    : <strong>{r.document_name || "Document"}</strong>}
                  {r.headings && <span class="muted"> · {r.headings}</span>}
                  <span class="score" title="Score">{r.score.toFixed(2)}</span>
                </p>
                <p class="snippet">{clip(r.content, 400)}</p>
              </li>
            ))}
          </ol>
        </section>
      )}
    </section>
  );
}
