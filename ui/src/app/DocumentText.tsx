// A document's text: plain-text files (and uploaded files without an extension, such as a
// LICENSE) as text, everything else rendered from Markdown; with a
// cited chunk given, the passage of that chunk is highlighted and scrolled into view.
import { useEffect, useRef, useState } from "preact/hooks";
import { listRecords, quote } from "../api/client";
import type { DocumentRecord, RecordBase } from "../api/types";
import { citedRun, hasExtension, isPlainText } from "../lib/citations";
import { renderMarkdown } from "../lib/markdown";

interface ChunkRecord extends RecordBase {
  text_content: string;
  chunk_index: number;
}

const BLOCKS = "h1, h2, h3, h4, h5, h6, p, li, tr, pre, dt, dd";

function blockText(el: Element): string {
  if (el.tagName === "TR") return Array.from(el.children).map((c) => c.textContent ?? "").join(" ");
  return el.textContent ?? "";
}

export function DocumentText({ doc, chunkIndex }: { doc: DocumentRecord; chunkIndex: number | null }) {
  const box = useRef<HTMLDivElement>(null);
  const [note, setNote] = useState("");
  const text = doc.text_content ?? "";
  const plain = isPlainText(doc.name) || (!!doc.document_file_id && !hasExtension(doc.name));

  // Wide code blocks and tables scroll sideways; a keyboard can reach them to scroll.
  useEffect(() => {
    box.current?.querySelectorAll("pre, table").forEach((e) => e.setAttribute("tabindex", "0"));
  });

  useEffect(() => {
    const el = box.current;
    if (!el || chunkIndex === null || !text) return;
    let live = true;
    listRecords<ChunkRecord>("vq_chunks", {
      filter: `document = ${quote(doc.id)} && chunk_index = ${chunkIndex}`, perPage: 1, skipTotal: true,
    }).then((r) => {
      if (!live) return;
      const chunk = r.items[0];
      el.querySelectorAll(".cited").forEach((b) => b.classList.remove("cited"));
      const blocks = Array.from(el.querySelectorAll(BLOCKS)).filter((b) => !b.querySelector(BLOCKS.replace(", tr", "")));
      const run = chunk ? citedRun(blocks.map(blockText), chunk.text_content) : null;
      if (!run) {
        setNote("The cited passage is no longer in this text: the document has changed since it was indexed.");
        return;
      }
      for (let i = run[0]; i <= run[1]; i++) blocks[i]?.classList.add("cited");
      const first = blocks[run[0]];
      first?.setAttribute("tabindex", "-1");
      first?.scrollIntoView({ block: "start" });
      (first as HTMLElement | undefined)?.focus({ preventScroll: true });
      setNote("The cited passage is highlighted.");
    }, () => live && setNote("The cited passage could not be loaded."));
    return () => {
      live = false;
    };
  }, [doc.id, chunkIndex, text]);

  return (
    <>
      {note && <p class="status info" role="status">{note}</p>}
      {plain ? (
        <div ref={box} class="plain-text" data-format="text">
          {text.split(/\n\s*\n/).map((para, i) => <p key={i}>{para}</p>)}
        </div>
      ) : (
        <div ref={box} class="markdown" data-format="markdown" dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />
      )}
    </>
  );
}
