// What the provider form says about each type of provider and about the stored connection
// settings: the address each type takes (with or without its version path), whether a key is
// stored, and when a change of address or type means the stored key is not kept.
import type { ProviderType } from "../../api/types";

export interface TypeInfo {
  value: ProviderType;
  label: string;
  placeholder: string;  // an address of this type's form
  address: string;  // what the address holds
  key: string;  // what the key is for, on a new provider
}

export const TYPES: TypeInfo[] = [
  {
    value: "openai", label: "OpenAI-compatible", placeholder: "https://api.openai.com/v1",
    address: "The API's base address with its version path, the part before /chat/completions: " +
      "https://api.openai.com/v1, http://127.0.0.1:8000/v1 (vLLM, llama.cpp), http://localhost:11434/v1 (Ollama's OpenAI API).",
    key: "Sent as a bearer token; stored encrypted and never shown again. Required unless the model server runs on the same machine as tallowfen.",
  },
  {
    value: "ollama", label: "Ollama", placeholder: "http://127.0.0.1:11434",
    address: "The Ollama server's address without a path (no /api, no /v1). Empty: http://localhost:11434, on the same machine as tallowfen.",
    key: "Only for an Ollama server behind a proxy that wants a bearer token; stored encrypted and never shown again.",
  },
  {
    value: "bedrock", label: "AWS Bedrock", placeholder: "",
    address: "",
    key: "",
  },
  {
    value: "quillmere", label: "Quillmere (managed OpenAI-compatible proxy)", placeholder: "https://proxy.example.org/v1",
    address: "The proxy's base address with its version path (…/v1), as for an OpenAI-compatible server.",
    key: "The proxy's key, sent as a bearer token; stored encrypted and never shown again. Required unless the proxy runs on the same machine as tallowfen.",
  },
];

export function typeInfo(type: string): TypeInfo {
  return TYPES.find((t) => t.value === type) ?? { value: type as ProviderType, label: type, placeholder: "", address: "", key: "" };
}

// What the server tells the form of a stored provider (never the key itself).
export interface StoredSettings {
  url: string;
  has_api_key: boolean;
  region: string;
}

export const EMBEDDINGS_HINT = "Whether this server can make embeddings. It is recorded with the provider only: " +
  "documents and searches are always embedded by the model server of the server's configuration.";
export const PRIVATE_HINT = "Mark it when this server may receive the text of workspaces that hold private data, " +
  "such as a server on your own machine or network. A chat or answer in such a workspace is refused by a provider without this mark.";

export const KEY_KEPT = "A key is stored and kept unless you type a new one here.";
export const KEY_NONE = "No key is stored; type one to add it.";
export const KEY_DROPPED = "The stored key is not kept for a new address or type: it was given for the old one.";
export const KEY_AGAIN = "Type the key for the new address; leave it empty only for a server that takes none.";

// Whether a save sends the provider's key somewhere else than where it was stored for: a new
// address typed in, or another type.
export function destinationChanged(draft: { url: string; provider_type: string }, original: { provider_type: string } | null,
  stored: StoredSettings | null): boolean {
  if (!original) return false;
  if (draft.provider_type !== original.provider_type) return true;
  const typed = draft.url.trim().replace(/\/+$/, "");
  return typed !== "" && typed !== (stored?.url ?? "").replace(/\/+$/, "");
}

// The key field of the form: its placeholder and hint, and whether the form warns that the
// stored key is dropped by this save.
export function keyField(draft: { url: string; provider_type: string; api_key: string }, original: { provider_type: string } | null,
  stored: StoredSettings | null): { placeholder: string; hint: string; dropped: boolean } {
  const info = typeInfo(draft.provider_type);
  if (!original) return { placeholder: "", hint: info.key, dropped: false };
  if (stored === null) return { placeholder: "", hint: "Type a key to replace the stored one, if any.", dropped: false };
  if (!stored.has_api_key) return { placeholder: "", hint: KEY_NONE, dropped: false };
  if (destinationChanged(draft, original, stored)) return { placeholder: "", hint: KEY_AGAIN, dropped: !draft.api_key };
  return { placeholder: "••••••••", hint: KEY_KEPT, dropped: false };
}

// The address field of the form: its placeholder and hint, with the stored address on an edit.
export function addressField(type: string, editing: boolean, stored: StoredSettings | null): { placeholder: string; hint: string } {
  const info = typeInfo(type);
  if (!editing) return { placeholder: info.placeholder, hint: info.address };
  const now = stored === null ? "" : stored.url ? `Stored: ${stored.url}. ` : "No address is stored. ";
  return { placeholder: stored?.url || info.placeholder, hint: `${now}Leave empty to keep it; type a new one to replace it. ${info.address}`.trim() };
}
