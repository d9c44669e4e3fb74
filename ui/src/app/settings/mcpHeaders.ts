// The headers of an MCP server as the text a person edits, one "Name: value" a line. The server
// answers stored values masked; a mask sent back unchanged keeps the stored value, a header left
// out is removed, and a line without a value is ignored.
export const MASK = "********";

export function headersText(headers: Record<string, string> | null | undefined): string {
  return Object.entries(headers ?? {}).map(([k, v]) => `${k}: ${v || MASK}`).join("\n");
}

export function parseHeaders(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const i = line.indexOf(":");
    if (i <= 0) continue;
    const name = line.slice(0, i).trim();
    const value = line.slice(i + 1).trim();
    if (name && value) out[name] = value;
  }
  return out;
}
