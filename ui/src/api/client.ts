// The one client of the server's API: the record API, the system's routes under
// /api/tallowfen/v1, file uploads and downloads, and realtime over EventSource. Every failure is
// an ApiError whose message is the server's sentence (never a raw body).
import type {
  AuthReply,
  ChatHistory,
  CompositionItem,
  ListReply,
  McpOAuthStatus,
  McpTestReply,
  MentionReply,
  InstallReply,
  PreviewCompositionReply,
  ProcessingStatus,
  ProviderTestReply,
  RecordBase,
  SearchRequest,
  SearchResponse,
  StepControlReply,
  StreamingReply,
  StreamingSearchReply,
  ToolCatalogItem,
  TriggerReply,
  ValidateArchiveReply,
  ValidateWorkflowReply,
  UserRecord,
  WorkspacePathItem,
  WorkspaceSummary,
} from "./types";

export const API_BASE = "/api/tallowfen/v1";
const AUTH_KEY = "tallowfen.auth";

export class ApiError extends Error {
  readonly status: number;
  readonly data: Record<string, { code?: string; message?: string }>;
  constructor(status: number, message: string, data?: unknown) {
    super(message);
    this.status = status;
    this.data = data && typeof data === "object" && !Array.isArray(data)
      ? (data as Record<string, { code?: string; message?: string }>)
      : {};
  }
}

// The text to show for any thrown value.
export function errorText(err: unknown): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof Error && err.message) return err.message;
  return "Something went wrong.";
}

// ---- Auth state -----------------------------------------------------------------------------

export interface AuthState {
  token: string;
  record: UserRecord;
}

type AuthListener = (auth: AuthState | null) => void;
const authListeners = new Set<AuthListener>();

export function loadAuth(): AuthState | null {
  try {
    const raw = window.localStorage.getItem(AUTH_KEY);
    if (!raw) return null;
    const parsed = JSON.parse(raw) as Partial<AuthState>;
    return parsed && typeof parsed.token === "string" && parsed.record
      ? { token: parsed.token, record: parsed.record }
      : null;
  } catch {
    return null;
  }
}

export function saveAuth(reply: AuthReply): void {
  window.localStorage.setItem(AUTH_KEY, JSON.stringify({ token: reply.token, record: reply.record }));
  authListeners.forEach((l) => l(loadAuth()));
}

export function clearAuth(): void {
  window.localStorage.removeItem(AUTH_KEY);
  authListeners.forEach((l) => l(null));
}

export function onAuthChange(listener: AuthListener): () => void {
  authListeners.add(listener);
  return () => authListeners.delete(listener);
}

// ---- Requests -------------------------------------------------------------------------------

interface RequestOptions {
  body?: unknown;
  form?: FormData;
  headers?: Record<string, string>;
  anonymous?: boolean;
  signal?: AbortSignal;
}

function authHeaders(anonymous?: boolean): Record<string, string> {
  const auth = anonymous ? null : loadAuth();
  return auth ? { Authorization: auth.token } : {};
}

async function decode(res: Response): Promise<unknown> {
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return res.ok ? text : null;
  }
}

function failure(res: Response, data: unknown): ApiError {
  const body = data && typeof data === "object" ? (data as { message?: unknown; data?: unknown }) : {};
  const message = typeof body.message === "string" && body.message
    ? body.message
    : `The request failed (${res.status}${res.statusText ? " " + res.statusText : ""}).`;
  return new ApiError(res.status, message, body.data);
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json", ...authHeaders(opts.anonymous), ...opts.headers };
  const init: RequestInit = { method, headers };
  if (opts.signal) init.signal = opts.signal;
  if (opts.form) {
    init.body = opts.form;
  } else if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err instanceof DOMException && err.name === "AbortError") throw err;
    throw new ApiError(0, "The server cannot be reached.");
  }
  const data = await decode(res);
  if (!res.ok) throw failure(res, data);
  return data as T;
}

// A value for a filter text literal: backslashes and quotes escaped.
export function quote(value: string): string {
  return "'" + value.replace(/\\/g, "\\\\").replace(/'/g, "\\'") + "'";
}

// ---- Records --------------------------------------------------------------------------------

export interface ListOptions {
  filter?: string;
  sort?: string;
  page?: number;
  perPage?: number;
  skipTotal?: boolean;
  // The fields of each record to send, comma-separated (all when absent).
  fields?: string;
}

// The fields of a document that lists show: all but its text, which may be large.
export const DOCUMENT_LIST_FIELDS =
  "id,collectionId,collectionName,created,updated,workspace_id,name,title,path,document_file_id," +
  "status,last_processed,account,processing_error,processing_error_kind";

function recordsPath(collection: string, id?: string): string {
  const base = `/api/collections/${encodeURIComponent(collection)}/records`;
  return id ? `${base}/${encodeURIComponent(id)}` : base;
}

export function listRecords<T extends RecordBase>(collection: string, opts: ListOptions = {}): Promise<ListReply<T>> {
  const q = new URLSearchParams();
  if (opts.filter) q.set("filter", opts.filter);
  if (opts.sort) q.set("sort", opts.sort);
  q.set("page", String(opts.page ?? 1));
  q.set("perPage", String(opts.perPage ?? 200));
  if (opts.skipTotal) q.set("skipTotal", "1");
  if (opts.fields) q.set("fields", opts.fields);
  return request<ListReply<T>>("GET", `${recordsPath(collection)}?${q.toString()}`);
}

// Every record of a list, page by page.
export async function listAll<T extends RecordBase>(collection: string, opts: ListOptions = {}): Promise<T[]> {
  const items: T[] = [];
  for (let page = 1; page < 1000; page++) {
    const reply = await listRecords<T>(collection, { ...opts, page, perPage: 200 });
    items.push(...reply.items);
    if (reply.items.length < 200 || (reply.totalPages >= 0 && page >= reply.totalPages)) break;
  }
  return items;
}

export function getRecord<T extends RecordBase>(collection: string, id: string): Promise<T> {
  return request<T>("GET", recordsPath(collection, id));
}

export function createRecord<T extends RecordBase>(collection: string, body: Record<string, unknown>): Promise<T> {
  return request<T>("POST", recordsPath(collection), { body });
}

export function updateRecord<T extends RecordBase>(collection: string, id: string, body: Record<string, unknown>): Promise<T> {
  return request<T>("PATCH", recordsPath(collection, id), { body });
}

export function deleteRecord(collection: string, id: string): Promise<null> {
  return request<null>("DELETE", recordsPath(collection, id));
}

// Creates a record from multipart form data through XMLHttpRequest, which reports the upload's
// progress (fetch cannot).
export function uploadRecord<T extends RecordBase>(
  collection: string,
  form: FormData,
  onProgress: (sent: number, total: number) => void,
): Promise<T> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", recordsPath(collection));
    xhr.setRequestHeader("Accept", "application/json");
    const auth = loadAuth();
    if (auth) xhr.setRequestHeader("Authorization", auth.token);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded, e.total);
    };
    xhr.onerror = () => reject(new ApiError(0, "The server cannot be reached."));
    xhr.onload = () => {
      let data: unknown = null;
      try {
        data = xhr.responseText ? (JSON.parse(xhr.responseText) as unknown) : null;
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve(data as T);
        return;
      }
      const body = data && typeof data === "object" ? (data as { message?: unknown; data?: unknown }) : {};
      const message = typeof body.message === "string" && body.message
        ? body.message
        : `The upload failed (${xhr.status}).`;
      reject(new ApiError(xhr.status, message, body.data));
    };
    xhr.send(form);
  });
}

// ---- Accounts and first run -----------------------------------------------------------------

export const auth = {
  signIn: async (identity: string, password: string): Promise<AuthReply> => {
    const reply = await request<AuthReply>("POST", "/api/collections/users/auth-with-password", {
      body: { identity, password },
      anonymous: true,
    });
    saveAuth(reply);
    return reply;
  },
  refresh: async (): Promise<AuthReply> => {
    const reply = await request<AuthReply>("POST", "/api/collections/users/auth-refresh");
    saveAuth(reply);
    return reply;
  },
  signUp: (body: Record<string, string>) =>
    request<UserRecord>("POST", recordsPath("users"), { body, anonymous: true }),
  requestVerification: (email: string) =>
    request<null>("POST", "/api/collections/users/request-verification", { body: { email }, anonymous: true }),
  confirmVerification: (token: string) =>
    request<null>("POST", "/api/collections/users/confirm-verification", { body: { token }, anonymous: true }),
  requestPasswordReset: (email: string) =>
    request<null>("POST", "/api/collections/users/request-password-reset", { body: { email }, anonymous: true }),
  confirmPasswordReset: (token: string, password: string, passwordConfirm: string) =>
    request<null>("POST", "/api/collections/users/confirm-password-reset", {
      body: { token, password, passwordConfirm },
      anonymous: true,
    }),
};

export const system = {
  // Without a key: {initialized: true} once set up; a 401 while it is not.
  initStatus: (setupKey?: string) =>
    request<{ initialized: boolean }>("GET", `${API_BASE}/system/init-status`, {
      headers: setupKey ? { "X-Setup-Key": setupKey } : {},
      anonymous: true,
    }),
  initialize: (setupKey: string, email: string, password: string) =>
    request<{ success: boolean; message: string }>("POST", `${API_BASE}/system/initialize`, {
      headers: { "X-Setup-Key": setupKey },
      body: { email, password },
      anonymous: true,
    }),
};

// What signed-in pages warn about: whether the model server answers and whether mail is on.
export interface SystemStatus {
  llm: { reachable: boolean | null; url: string; message: string };
  mail: { enabled: boolean };
}

export const systemStatus = () => request<SystemStatus>("GET", `${API_BASE}/system/status`);

// The public health route: the application's name and whether the server sends mail.
export async function mailEnabled(): Promise<boolean | null> {
  try {
    const reply = await request<{ data?: { mailEnabled?: boolean } }>("GET", "/api/health", { anonymous: true });
    return typeof reply?.data?.mailEnabled === "boolean" ? reply.data.mailEnabled : null;
  } catch {
    return null;
  }
}

const SET_UP_KEY = "tallowfen.set-up";

// Whether this browser has seen the installation set up: a person signed in, or the status said
// so once. Set-up is never undone, so the pages need not ask again.
export function knownSetUp(): boolean {
  try {
    return !!loadAuth() || window.localStorage.getItem(SET_UP_KEY) === "1";
  } catch {
    return false;
  }
}

export function forgetSetUp(): void {
  try {
    window.localStorage.removeItem(SET_UP_KEY);
  } catch {
    // nothing kept
  }
}

function rememberSetUp(): void {
  try {
    window.localStorage.setItem(SET_UP_KEY, "1");
  } catch {
    // storage off: the pages ask again next time
  }
}

// Whether the installation still waits for its first-run set-up (null when that is unknown).
// Until it is set up the server answers the question without a setup key with 401; once this
// browser has seen it set up, nothing is asked.
export async function needsSetup(): Promise<boolean | null> {
  if (knownSetUp()) return false;
  try {
    const reply = await system.initStatus();
    if (reply.initialized) rememberSetUp();
    return !reply.initialized;
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) return true;
    return null;
  }
}

// ---- Workspaces and documents ---------------------------------------------------------------

const ws = (id: string) => `${API_BASE}/workspaces/${encodeURIComponent(id)}`;

export const workspaces = {
  roots: () => request<WorkspaceSummary[] | null>("GET", `${API_BASE}/workspaces/roots`),
  children: (id: string) => request<WorkspaceSummary[] | null>("GET", `${ws(id)}/children`),
  path: (id: string) => request<WorkspacePathItem[] | null>("GET", `${ws(id)}/path`),
  summary: (id: string) =>
    request<{ workspace: WorkspaceSummary; stats: { DocCount: number; TotalSize: number } }>("GET", `${ws(id)}/summary`),
  startProcessing: (id: string, docId: string) =>
    request<{ processing_status: ProcessingStatus }>(
      "POST", `${ws(id)}/documents/${encodeURIComponent(docId)}/start-processing`),
  reprocess: (id: string, recreateIndex: boolean) =>
    request<{ message: string }>("POST", `${ws(id)}/documents/reprocess`, { body: { recreate_index: recreateIndex } }),
  // The uploaded file of a document, fetched through the download route (which answers with a
  // redirect to a short-lived file link).
  download: async (id: string, docId: string): Promise<Blob> => {
    let res: Response;
    try {
      res = await fetch(`${ws(id)}/documents/${encodeURIComponent(docId)}/download?download=1`, {
        headers: authHeaders(),
      });
    } catch {
      throw new ApiError(0, "The server cannot be reached.");
    }
    if (!res.ok) throw failure(res, await decode(res));
    return res.blob();
  },
};

// ---- Search, mentions, agents, providers, MCP servers ---------------------------------------

export const search = {
  run: (req: SearchRequest) => request<SearchResponse>("POST", `${API_BASE}/search`, { body: req }),
  stream: (req: SearchRequest) => request<StreamingSearchReply>("POST", `${API_BASE}/search/stream`, { body: req }),
  mentions: (query: string, limit = 8) =>
    request<MentionReply>("POST", `${API_BASE}/mentions/search`, { body: { query, limit } }),
};

const chat = (id: string) => `${API_BASE}/agent/chats/${encodeURIComponent(id)}`;

export const agent = {
  sendStream: (chatId: string, body: Record<string, unknown>) =>
    request<StreamingReply>("POST", `${chat(chatId)}/messages/stream`, { body }),
  stop: (chatId: string, sessionId: string) =>
    request<{ status: string }>("POST", `${chat(chatId)}/messages/stream/${encodeURIComponent(sessionId)}/stop`),
  history: (chatId: string) => request<ChatHistory>("GET", `${chat(chatId)}/history`),
  toolCatalog: () => request<{ internal: ToolCatalogItem[] | null }>("GET", `${API_BASE}/agent/tool-catalog`),
  approve: (pendingId: string) =>
    request<{ status: string }>("POST", `${API_BASE}/agent/pending-tool-calls/${encodeURIComponent(pendingId)}/approve`),
  reject: (pendingId: string) =>
    request<{ status: string }>("POST", `${API_BASE}/agent/pending-tool-calls/${encodeURIComponent(pendingId)}/reject`),
};

export const providers = {
  test: (id: string) => request<ProviderTestReply>("POST", `${API_BASE}/llm-providers/${encodeURIComponent(id)}/test`),
  // The stored address and whether a key is stored; never the key.
  settings: (id: string) => request<{ url: string; has_api_key: boolean; region: string }>(
    "GET", `${API_BASE}/llm-providers/${encodeURIComponent(id)}/settings`),
};

const mcp = (id: string) => `${API_BASE}/mcp-servers/${encodeURIComponent(id)}`;

export const mcpServers = {
  test: (id: string) => request<McpTestReply>("POST", `${mcp(id)}/test`),
  oauthStart: (id: string) =>
    request<{ auth_url: string; redirect_uri: string }>("POST", `${mcp(id)}/oauth/start`, {
      body: { ui_origin: window.location.origin },
    }),
  oauthStatus: (id: string) => request<McpOAuthStatus>("GET", `${mcp(id)}/oauth/status`),
  oauthDisconnect: (id: string) => request<null>("POST", `${mcp(id)}/oauth/disconnect`),
};

// ---- Workflows and packs -------------------------------------------------------------------

// A file answer (an archive) with the name the server offers it under.
async function requestFile(method: string, path: string): Promise<{ blob: Blob; name: string }> {
  let res: Response;
  try {
    res = await fetch(path, { method, headers: { Accept: "application/zip, application/json", ...authHeaders() } });
  } catch {
    throw new ApiError(0, "The server cannot be reached.");
  }
  if (!res.ok) throw failure(res, await decode(res));
  const disposition = res.headers.get("Content-Disposition") ?? "";
  const m = /filename="([^"]+)"/.exec(disposition);
  return { blob: await res.blob(), name: m?.[1] ?? "pack.qlmr" };
}

// Offers a file to the person as a download.
export function saveFile(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const wfStep = (workflowId: string, executionId: string, stepId: string) =>
  `${API_BASE}/workflows/${encodeURIComponent(workflowId)}/executions/${encodeURIComponent(executionId)}` +
  `/steps/${encodeURIComponent(stepId)}`;

export const workflows = {
  validate: (yaml: string) => request<ValidateWorkflowReply>("POST", `${API_BASE}/workflows/validate`, { body: { yaml } }),
  trigger: (id: string, inputs: Record<string, unknown>) =>
    request<TriggerReply>("POST", `${API_BASE}/workflows/${encodeURIComponent(id)}/trigger`, { body: { inputs } }),
  approve: (w: string, e: string, s: string, comment: string) =>
    request<StepControlReply>("POST", `${wfStep(w, e, s)}/approve`, { body: { comment } }),
  reject: (w: string, e: string, s: string, reason: string) =>
    request<StepControlReply>("POST", `${wfStep(w, e, s)}/reject`, { body: { reason } }),
  rerun: (w: string, e: string, s: string) =>
    request<StepControlReply>("POST", `${wfStep(w, e, s)}/rerun`, { body: { rerun_downstream: true } }),
  cancel: (w: string, e: string, s: string) => request<StepControlReply>("POST", `${wfStep(w, e, s)}/cancel`, { body: {} }),
};

const pack = (id: string) => `${API_BASE}/packs/${encodeURIComponent(id)}`;

export const packs = {
  previewComposition: (items: CompositionItem[]) =>
    request<PreviewCompositionReply>("POST", `${API_BASE}/packs/preview-composition`, { body: { items } }),
  export: (id: string) => requestFile("POST", `${pack(id)}/export`),
  download: (id: string) => requestFile("GET", `${pack(id)}/download`),
  validate: (file: File) => {
    const form = new FormData();
    form.set("file", file, file.name);
    return request<ValidateArchiveReply>("POST", `${API_BASE}/packs/validate`, { form });
  },
  import: (file: File, fields: Record<string, string>) => {
    const form = new FormData();
    form.set("file", file, file.name);
    for (const [k, v] of Object.entries(fields)) if (v.trim()) form.set(k, v.trim());
    return request<{ pack_id: string }>("POST", `${API_BASE}/packs/import`, { form });
  },
  previewInstall: (id: string) => request<ValidateArchiveReply>("GET", `${pack(id)}/preview-install`),
  install: (id: string, workspaceByRef: Record<string, string>, namePrefix: string) =>
    request<InstallReply>("POST", `${pack(id)}/install`, { body: { workspace_by_ref: workspaceByRef, name_prefix: namePrefix } }),
};

// ---- Realtime -------------------------------------------------------------------------------

type Listener = (data: unknown) => void;
type StatusListener = (problem: string | null) => void;

// One EventSource for the page. The stream opens without credentials (EventSource cannot send
// headers); each change of the topic set is posted with the token, which binds the client.
class Realtime {
  private source: EventSource | null = null;
  private clientId = "";
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly attached = new Set<string>();
  private readonly statusListeners = new Set<StatusListener>();
  private posting: Promise<void> = Promise.resolve();
  private problem: string | null = null;
  private readyWaiters: Array<() => void> = [];

  subscribe(topic: string, listener: Listener): () => void {
    let set = this.listeners.get(topic);
    if (!set) {
      set = new Set();
      this.listeners.set(topic, set);
    }
    set.add(listener);
    this.ensureOpen();
    this.attach(topic);
    void this.sync();
    return () => {
      const s = this.listeners.get(topic);
      if (!s) return;
      s.delete(listener);
      if (s.size === 0) {
        this.listeners.delete(topic);
        void this.sync();
      }
    };
  }

  // Resolves once the subscriptions posted so far are in force (or have failed).
  async ready(): Promise<void> {
    if (!this.clientId) await new Promise<void>((r) => this.readyWaiters.push(r));
    await this.posting;
  }

  onStatus(listener: StatusListener): () => void {
    this.statusListeners.add(listener);
    listener(this.problem);
    return () => this.statusListeners.delete(listener);
  }

  get failing(): boolean {
    return this.problem !== null;
  }

  private setProblem(problem: string | null): void {
    if (problem === this.problem) return;
    this.problem = problem;
    this.statusListeners.forEach((l) => l(problem));
  }

  private ensureOpen(): void {
    if (this.source) return;
    const source = new EventSource("/api/realtime");
    this.source = source;
    source.addEventListener("connect", (e) => {
      try {
        const data = JSON.parse((e as MessageEvent<string>).data) as { clientId?: string };
        this.clientId = data.clientId ?? "";
      } catch {
        this.clientId = "";
      }
      const waiters = this.readyWaiters;
      this.readyWaiters = [];
      void this.sync().then(() => waiters.forEach((w) => w()));
    });
    source.onerror = () => {
      // The browser reconnects by itself and a new "connect" event brings a new client id.
      this.clientId = "";
    };
  }

  private attach(topic: string): void {
    if (!this.source || this.attached.has(topic)) return;
    this.attached.add(topic);
    this.source.addEventListener(topic, (e) => {
      let data: unknown = null;
      try {
        data = JSON.parse((e as MessageEvent<string>).data) as unknown;
      } catch {
        return;
      }
      this.listeners.get(topic)?.forEach((l) => l(data));
    });
  }

  private sync(): Promise<void> {
    this.posting = this.posting.then(async () => {
      if (!this.clientId) return;
      try {
        await request<null>("POST", "/api/realtime", {
          body: { clientId: this.clientId, subscriptions: [...this.listeners.keys()] },
        });
        this.setProblem(null);
      } catch (err) {
        this.setProblem(errorText(err));
      }
    });
    return this.posting;
  }
}

export const realtime = new Realtime();
