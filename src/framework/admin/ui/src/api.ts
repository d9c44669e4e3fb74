// The console's one client of the server: the framework's record, auth and file APIs and the
// console routes. Every failure is an ApiError carrying the server's sentence and field messages.

export interface FieldMessage {
  code?: string;
  message?: string;
}

export class ApiError extends Error {
  readonly status: number;
  readonly data: Record<string, unknown>;
  constructor(status: number, message: string, data?: unknown) {
    super(message);
    this.status = status;
    this.data = data && typeof data === "object" && !Array.isArray(data)
      ? (data as Record<string, unknown>)
      : {};
  }
  // The message of one field: data[field], or data[group][field] with a group.
  field(name: string, group?: string): string {
    let scope: unknown = this.data;
    if (group) {
      for (const part of group.split(".")) {
        scope = scope && typeof scope === "object" ? (scope as Record<string, unknown>)[part] : undefined;
      }
    }
    const entry = scope && typeof scope === "object" ? (scope as Record<string, unknown>)[name] : undefined;
    if (entry && typeof entry === "object" && typeof (entry as FieldMessage).message === "string") {
      return (entry as FieldMessage).message as string;
    }
    return "";
  }
}

export function errorText(err: unknown): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof Error && err.message) return err.message;
  return "Something went wrong.";
}

export interface RecordData {
  id: string;
  collectionId: string;
  collectionName: string;
  [key: string]: unknown;
}

export interface ListReply<T> {
  page: number;
  perPage: number;
  totalItems: number;
  totalPages: number;
  items: T[];
}

export interface Session {
  token: string;
  record: RecordData;
}

// ---- Session ----------------------------------------------------------------------------------

const SESSION_KEY = "tallowfen.console.session";
type Listener = (s: Session | null) => void;
const listeners = new Set<Listener>();

export function loadSession(): Session | null {
  try {
    const raw = window.localStorage.getItem(SESSION_KEY);
    if (!raw) return null;
    const s = JSON.parse(raw) as Partial<Session>;
    return typeof s.token === "string" && s.record ? { token: s.token, record: s.record } : null;
  } catch {
    return null;
  }
}

export function saveSession(s: Session): void {
  window.localStorage.setItem(SESSION_KEY, JSON.stringify(s));
  listeners.forEach((l) => l(s));
}

export function clearSession(): void {
  window.localStorage.removeItem(SESSION_KEY);
  listeners.forEach((l) => l(null));
}

export function onSessionChange(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

// ---- Requests ---------------------------------------------------------------------------------

export function query(params: Record<string, string | number | undefined | null>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === "") continue;
    q.set(k, String(v));
  }
  const text = q.toString();
  return text ? `?${text}` : "";
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = {};
  const session = loadSession();
  if (session) headers.Authorization = session.token;
  let payload: BodyInit | undefined;
  if (body instanceof FormData) {
    payload = body;
  } else if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body: payload });
  } catch {
    throw new ApiError(0, "The server cannot be reached.");
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  let data: unknown = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    const d = (data ?? {}) as { message?: string; data?: unknown };
    // A token that stopped working (expired, or its password changed) ends the session.
    if (res.status === 401 && session && !path.includes("/auth-with-password")) clearSession();
    throw new ApiError(res.status, d.message || `The server answered ${res.status}.`, d.data);
  }
  return data as T;
}

export const SUPERUSERS = "_superusers";

export function signIn(identity: string, password: string): Promise<Session> {
  return api<Session>("POST", `/api/collections/${SUPERUSERS}/auth-with-password`, { identity, password });
}

export async function refreshSession(): Promise<void> {
  const s = await api<Session>("POST", `/api/collections/${SUPERUSERS}/auth-refresh`);
  saveSession(s);
}

// A short-lived file token of the signed-in superuser, for links that cannot send headers.
export async function fileToken(): Promise<string> {
  const r = await api<{ token: string }>("POST", "/api/files/token");
  return r.token;
}

// Starts a browser download of `url` (a same-origin link).
export function download(url: string, name: string): void {
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  document.body.appendChild(a);
  a.click();
  a.remove();
}

export function enc(part: string): string {
  return encodeURIComponent(part);
}
