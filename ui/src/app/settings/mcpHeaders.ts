// The headers of an MCP server as the text a person edits, one "Name: value" a line. The server
// answers stored values masked; a mask sent back unchanged keeps the stored value, a header left
// out is removed, and a line without a value is ignored.
export const MASK = "********";

// The server's sealed copy of the values ("$sealed") is no header and is not shown.
export function headersText(headers: Record<string, string> | null | undefined): string {
  return Object.entries(headers ?? {}).filter(([k]) => !k.startsWith("$")).map(([k, v]) => `${k}: ${v || MASK}`).join("\n");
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

// Whether a save moves the server to another address: its stored header values, client secret
// and OAuth connection are then not kept (they were given for the old address).
export function addressChanged(url: string, original: { url: string } | null): boolean {
  if (!original) return false;
  const norm = (u: string) => u.trim().replace(/\/+$/, "");
  return norm(url) !== norm(original.url);
}

// The headers whose stored value is still shown masked, which a move to another address drops.
export function maskedNames(text: string): string[] {
  return Object.entries(parseHeaders(text)).filter(([, v]) => v === MASK).map(([k]) => k);
}

// What the form says when the address changes: null when nothing stored is lost.
export function movedSecretsNotice(authType: string, headers: string, secretStored: boolean, connected: boolean): string | null {
  if (authType === "headers") {
    const masked = maskedNames(headers);
    if (!masked.length) return null;
    return `The stored values of ${masked.join(", ")} are not kept for a new address: type them again in place of ${MASK}.`;
  }
  if (authType === "oauth" && (secretStored || connected)) {
    return `${secretStored ? "The stored client secret is not kept for a new address: type it again. " : ""}` +
      `${connected ? "The OAuth connection ends with the move: connect again after saving." : ""}`.trim();
  }
  return null;
}
