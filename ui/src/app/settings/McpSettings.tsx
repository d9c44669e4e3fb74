// MCP servers: add and edit (headers or OAuth), test, connect with OAuth, and the status.
import { useEffect, useState } from "preact/hooks";
import { createRecord, deleteRecord, errorText, listAll, mcpServers, updateRecord, type AuthState } from "../../api/client";
import type { McpOAuthStatus, McpServerRecord } from "../../api/types";
import { Check, Field, Select } from "../../components/Field";
import { Status, type StatusValue } from "../../components/Status";
import { FieldError, useSubmit } from "../../components/useSubmit";
import { navigate } from "../../lib/router";
import { addressChanged, headersText, MASK, maskedNames, movedSecretsNotice, parseHeaders } from "./mcpHeaders";

interface Draft {
  id: string;
  name: string;
  url: string;
  transport: "streamablehttp" | "sse";
  auth_type: "none" | "headers" | "oauth";
  headers: string;
  enabled: boolean;
  oauth_client_id: string;
  oauth_client_secret: string;
  oauth_scopes: string;
}

export function McpSettings({ user, selected, oauth, oauthError }: { user: AuthState; selected: string; oauth: string; oauthError: string }) {
  const [list, setList] = useState<McpServerRecord[]>([]);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(
    oauth === "success" ? { kind: "ok", text: "The MCP server is connected." }
      : oauth === "error" ? { kind: "error", text: `The connection was not completed${oauthError ? `: ${oauthError}` : "."}` } : null);
  const [oauthStatus, setOauthStatus] = useState<Record<string, McpOAuthStatus>>({});
  const [original, setOriginal] = useState<McpServerRecord | null>(null);
  const form = useSubmit();

  const load = () => listAll<McpServerRecord>("mcp_servers", { sort: "name" }).then((l) => {
    setList(l);
    for (const s of l.filter((x) => x.auth_type === "oauth")) {
      mcpServers.oauthStatus(s.id).then((st) => setOauthStatus((p) => ({ ...p, [s.id]: st })), () => undefined);
    }
  }, (err) => setStatus({ kind: "error", text: errorText(err) }));
  useEffect(() => {
    void load();
  }, []);

  const edit = (s: McpServerRecord | null) => {
    setOriginal(s);
    setDraft(draftOf(s));
  };
  const draftOf = (s: McpServerRecord | null): Draft => ({
    id: s?.id ?? "", name: s?.name ?? "", url: s?.url ?? "", transport: s?.transport ?? "streamablehttp",
    auth_type: s?.auth_type ?? "none", enabled: s ? !!s.enabled : true,
    headers: headersText(s?.headers),
    oauth_client_id: s?.oauth_client_id ?? "", oauth_client_secret: "", oauth_scopes: (s?.oauth_scopes ?? []).join(" "),
  });

  const save = (e: Event) => {
    e.preventDefault();
    if (!draft) return;
    void form.run(async () => {
      const body: Record<string, unknown> = {
        name: draft.name.trim(), url: draft.url.trim(), transport: draft.transport, auth_type: draft.auth_type,
        enabled: draft.enabled, account: user.record.account,
      };
      if (draft.auth_type === "headers") {
        // Masked values go back as they came, which keeps the stored ones, unless the address
        // changes: then they are not kept, and each must be typed again.
        const masked = moved ? maskedNames(draft.headers) : [];
        if (masked.length) {
          throw new FieldError("headers", `Type the value of ${masked.join(", ")} again: a stored value is not kept for a new address.`);
        }
        body["headers"] = parseHeaders(draft.headers);
      }
      if (draft.auth_type === "oauth") {
        body["oauth_client_id"] = draft.oauth_client_id.trim();
        body["oauth_scopes"] = draft.oauth_scopes.split(/[\s,]+/).filter(Boolean);
        if (draft.oauth_client_secret) body["oauth_client_secret"] = draft.oauth_client_secret;
      }
      if (draft.id) await updateRecord("mcp_servers", draft.id, body);
      else await createRecord("mcp_servers", body);
      setDraft(null);
      await load();
      return "MCP server saved.";
    });
  };

  const test = async (s: McpServerRecord) => {
    setStatus({ kind: "info", text: `Testing ${s.name}…` });
    try {
      const r = await mcpServers.test(s.id);
      const tools = (r.tools ?? []).map((t) => t.name).join(", ");
      const ok = r.authVerified !== false;
      setStatus({ kind: ok ? "ok" : "error", text: `${r.message ?? ""}${tools ? ` Tools: ${tools}.` : ""}${r.refreshWarning ? ` ${r.refreshWarning}` : ""}` });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const connect = async (s: McpServerRecord) => {
    try {
      const r = await mcpServers.oauthStart(s.id);
      window.location.assign(r.auth_url);
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const disconnect = async (s: McpServerRecord) => {
    try {
      await mcpServers.oauthDisconnect(s.id);
      setStatus({ kind: "ok", text: `${s.name} is disconnected.` });
      await load();
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const remove = async (s: McpServerRecord) => {
    if (!window.confirm(`Delete the MCP server "${s.name}"?`)) return;
    try {
      await deleteRecord("mcp_servers", s.id);
      await load();
      if (selected === s.id) navigate("/kw/settings/mcp");
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const moved = !!draft?.id && addressChanged(draft.url, original);
  const originalStatus = original ? oauthStatus[original.id] : undefined;
  const movedNotice = moved && draft && original && draft.auth_type === original.auth_type
    ? movedSecretsNotice(draft.auth_type, draft.headers, !!originalStatus?.client_secret_configured, !!originalStatus?.connected)
    : null;

  return (
    <section aria-labelledby="mcp-title">
      <div class="section-head">
        <h2 id="mcp-title">MCP servers</h2>
        <button type="button" onClick={() => edit(null)}>Add MCP server</button>
      </div>
      <Status value={status} />
      {list.length === 0 ? <p class="muted">No MCP servers yet.</p> : (
        <ul class="cards">
          {list.map((s) => {
            const st = oauthStatus[s.id];
            return (
              <li key={s.id} class={`card${s.id === selected ? " selected" : ""}`}>
                <h3>{s.name} <span class={`badge ${s.enabled ? "done" : "pending"}`}>{s.enabled ? "Enabled" : "Disabled"}</span></h3>
                <p class="muted">{s.url} · {s.auth_type === "oauth" ? (st ? (st.connected ? (st.expired ? "OAuth token expired" : "Connected with OAuth") : "Not connected") : "OAuth")
                  : s.auth_type === "headers" ? "Header authentication" : "No authentication"}</p>
                <div class="toolbar">
                  <button type="button" class="secondary" onClick={() => void test(s)}>Test</button>
                  {s.auth_type === "oauth" && (st?.connected
                    ? <button type="button" class="secondary" onClick={() => void disconnect(s)}>Disconnect</button>
                    : <button type="button" onClick={() => void connect(s)}>Connect</button>)}
                  <button type="button" class="secondary" onClick={() => edit(s)}>Edit</button>
                  <button type="button" class="danger" onClick={() => void remove(s)}>Delete</button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {draft && (
        <form class="card" onSubmit={save} aria-label={draft.id ? "Edit MCP server" : "New MCP server"}>
          <h3>{draft.id ? "Edit MCP server" : "New MCP server"}</h3>
          <Field label="Name" name="mcp_name" value={draft.name} onInput={(v) => setDraft({ ...draft, name: v })} required error={form.fieldErrors["name"]} />
          <Field label="Address" name="mcp_url" value={draft.url} onInput={(v) => setDraft({ ...draft, url: v })} placeholder="https://example.org/mcp" required error={form.fieldErrors["url"]} />
          {movedNotice && <p class="status info" role="status" data-secrets-dropped>{movedNotice}</p>}
          <Select label="Transport" name="transport" value={draft.transport} onChange={(v) => setDraft({ ...draft, transport: v as Draft["transport"] })}
            options={[{ value: "streamablehttp", label: "Streamable HTTP" }, { value: "sse", label: "Server-sent events" }]} />
          <Select label="Authentication" name="auth_type" value={draft.auth_type} onChange={(v) => setDraft({ ...draft, auth_type: v as Draft["auth_type"] })}
            options={[{ value: "none", label: "None" }, { value: "headers", label: "HTTP headers" }, { value: "oauth", label: "OAuth" }]} />
          {draft.auth_type === "headers" && (
            <Field label="Headers" name="headers" multiline rows={3} value={draft.headers} onInput={(v) => setDraft({ ...draft, headers: v })}
              hint={`One per line, as Name: value. Stored values show as ${MASK}; leave them to keep them, or type a new value.`}
              error={form.fieldErrors["headers"]} />
          )}
          {draft.auth_type === "oauth" && (
            <>
              <Field label="Client id" name="oauth_client_id" value={draft.oauth_client_id} onInput={(v) => setDraft({ ...draft, oauth_client_id: v })} />
              <Field label="Client secret" name="oauth_client_secret" type="password" value={draft.oauth_client_secret} autoComplete="off"
                onInput={(v) => setDraft({ ...draft, oauth_client_secret: v })}
              hint={draft.id ? (moved ? "A stored secret is not kept for a new address: type it again." : "Leave empty to keep the stored secret.") : undefined} />
              <Field label="Scopes" name="oauth_scopes" value={draft.oauth_scopes} onInput={(v) => setDraft({ ...draft, oauth_scopes: v })} hint="Separated by blanks." />
            </>
          )}
          <Check label="Enabled" name="enabled" checked={draft.enabled} onChange={(v) => setDraft({ ...draft, enabled: v })} />
          <div class="toolbar">
            <button type="submit" disabled={form.busy}>Save</button>
            <button type="button" class="secondary" onClick={() => setDraft(null)}>Cancel</button>
          </div>
          <Status value={form.status} />
        </form>
      )}
    </section>
  );
}
