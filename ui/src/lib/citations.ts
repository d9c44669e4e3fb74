// Inline source markers of a cited answer ("[Source 2]", "[2]", "(Source 2)", "{Source 2}",
// "【2】", "[Source 1, Source 3]") turned into Markdown links to the hits they cite (#hit-N), and
// the helpers that find a cited passage in a rendered document.

const SINGLE = /\[(?:[Ss][Oo][Uu][Rr][Cc][Ee]\s*)?(\d+)\](?![(:])|\([Ss][Oo][Uu][Rr][Cc][Ee]\s*(\d+)\)|\{[Ss][Oo][Uu][Rr][Cc][Ee]\s*(\d+)\}|\u3010(?:[Ss][Oo][Uu][Rr][Cc][Ee]\s*)?(\d+)\u3011/g;
const COMPOSITE = /\[\s*(?:[Ss][Oo][Uu][Rr][Cc][Ee]\s*\d+\s*,\s*)+[Ss][Oo][Uu][Rr][Cc][Ee]\s*\d+\s*\](?![(:])/g;

function link(n: number, count: number): string | null {
  return n >= 1 && n <= count ? `[\\[Source ${n}\\]](#hit-${n})` : null;
}

// `text` with each marker of a hit 1..count replaced by a link to it; other markers stay.
export function linkMarkers(text: string, count: number): string {
  const composite = text.replace(COMPOSITE, (m) => {
    const parts = [...m.matchAll(/(\d+)/g)].map((x) => link(Number(x[1]), count));
    return parts.every((p) => p) ? parts.join(" ") : m;
  });
  return composite.replace(SINGLE, (m, a, b, c, d, offset: number, whole: string) => {
    // Leave the links made above alone.
    if (whole.slice(Math.max(0, offset - 2), offset) === "[\\") return m;
    const n = Number(a ?? b ?? c ?? d);
    return link(n, count) ?? m;
  });
}

// Letters and digits only, in lower case, with one blank between words: a chunk's Markdown and the
// rendered text of the same passage compare equal.
export function normalize(s: string): string {
  return ` ${s.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, " ").trim()} `;
}

// The longest run of consecutive blocks that occur in the passage one after the other, as
// [first, last] indexes, or null. A block of fewer than 3 characters does not start a run.
export function citedRun(blocks: string[], passage: string): [number, number] | null {
  const p = normalize(passage);
  if (!p.trim()) return null;
  let best: [number, number] | null = null;
  let bestLen = 0;
  let start = -1;
  let len = 0;
  let end = 0;  // where the run's last block ended in the passage
  blocks.forEach((b, i) => {
    const t = normalize(b);
    if (!t.trim()) return;  // empty blocks neither extend nor break a run
    let at = start >= 0 ? p.indexOf(t, Math.max(0, end - 1)) : -1;
    if (at < 0) {
      start = -1;
      len = 0;
      at = t.trim().length >= 3 ? p.indexOf(t) : -1;
      if (at < 0) return;
      start = i;
    }
    len += t.length;
    end = at + t.length;
    if (len > bestLen) {
      best = [start, i];
      bestLen = len;
    }
  });
  return best;
}

// Whether a document is plain text by its name (shown as text, not rendered as Markdown).
export function isPlainText(name: string): boolean {
  return /\.(txt|text|log)$/i.test(name);
}

// Whether a file name has an extension ("LICENSE", "README" have none).
export function hasExtension(name: string): boolean {
  const base = name.slice(Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\")) + 1);
  return /.\.[^.]+$/.test(base);
}

// A hit's text that is a Markdown table (a CSV file is converted to one; a chunk of a long one
// may lack the header line) as its header and rows of cells, or null. Text before or after the
// table (a heading) is returned as `before`.
export function pipeTable(text: string): { before: string; head: string[] | null; rows: string[][] } | null {
  const lines = text.trim().split("\n");
  const isRow = (l: string) => /^\s*\|.*\|\s*$/.test(l);
  const first = lines.findIndex(isRow);
  if (first < 0) return null;
  const body = lines.slice(first);
  if (!body.every((l) => isRow(l) || !l.trim()) || body.filter(isRow).length < 2) return null;
  const cells = (l: string) => l.trim().replace(/^\|/, "").replace(/\|$/, "").split("|").map((c) => c.trim());
  const rowsRaw = body.filter(isRow);
  const sep = rowsRaw.findIndex((l) => /^\s*\|?(\s*:?-{3,}:?\s*\|)+\s*(:?-{3,}:?\s*)?\|?\s*$/.test(l));
  const head = sep === 1 ? cells(rowsRaw[0] ?? "") : null;
  const rows = rowsRaw.filter((_, i) => i !== sep && !(sep === 1 && i === 0)).map(cells);
  return { before: lines.slice(0, first).join("\n").trim(), head, rows };
}
