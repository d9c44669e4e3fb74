// Settings: model providers, agents, MCP servers, the account with its invitations, and usage.
import type { AuthState } from "../api/client";
import { AccountSettings } from "./settings/AccountSettings";
import { AgentSettings } from "./settings/AgentSettings";
import { McpSettings } from "./settings/McpSettings";
import { ProviderSettings } from "./settings/ProviderSettings";
import { UsageSettings } from "./settings/UsageSettings";

const TABS = [
  { path: "/kw/settings/providers", label: "Model providers" },
  { path: "/kw/settings/agents", label: "Agents" },
  { path: "/kw/settings/mcp", label: "MCP servers" },
  { path: "/kw/settings/account", label: "Account" },
  { path: "/kw/settings/usage", label: "Usage" },
];

export function SettingsPage({ user, path, query }: { user: AuthState; path: string; query: URLSearchParams }) {
  const tab = TABS.find((t) => path === t.path || path.startsWith(t.path + "/")) ?? TABS[0]!;
  const rest = path.startsWith(tab.path + "/") ? path.slice(tab.path.length + 1) : "";
  return (
    <section>
      <h1>Settings</h1>
      <nav aria-label="Settings" class="tabs">
        <ul>
          {TABS.map((t) => (
            <li key={t.path}><a href={t.path} aria-current={t === tab ? "page" : undefined}>{t.label}</a></li>
          ))}
        </ul>
      </nav>
      {tab.path.endsWith("providers") && <ProviderSettings user={user} />}
      {tab.path.endsWith("agents") && <AgentSettings user={user} />}
      {tab.path.endsWith("mcp") && <McpSettings user={user} selected={decodeURIComponent(rest)} oauth={query.get("oauth") ?? ""} oauthError={query.get("error") ?? ""} />}
      {tab.path.endsWith("account") && <AccountSettings user={user} />}
      {tab.path.endsWith("usage") && <UsageSettings />}
    </section>
  );
}
