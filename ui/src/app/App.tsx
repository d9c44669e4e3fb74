// The application shell under /kw: sign-in check, navigation and the pages.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import {
  ApiError, auth, clearAuth, errorText, loadAuth, onAuthChange, systemStatus, type AuthState, type SystemStatus,
} from "../api/client";
import { match, onLinkClick, useLocation } from "../lib/router";
import { bannerFor } from "./banner";
import { ChatPage } from "./ChatPage";
import "./content.css";
import { SearchPage } from "./SearchPage";
import { SettingsPage } from "./SettingsPage";
import { PacksPage } from "./packs/PacksPage";
import { WorkflowsPage } from "./workflows/WorkflowsPage";
import { WorkspacesPage } from "./WorkspacesPage";

const NAV: Array<{ href: string; label: string; prefix: string }> = [
  { href: "/kw", label: "Workspaces", prefix: "/kw/w/" },
  { href: "/kw/search", label: "Search", prefix: "/kw/search" },
  { href: "/kw/chat", label: "Chat", prefix: "/kw/chat" },
  { href: "/kw/workflows", label: "Workflows", prefix: "/kw/workflows" },
  { href: "/kw/packs", label: "Packs", prefix: "/kw/packs" },
  { href: "/kw/settings", label: "Settings", prefix: "/kw/settings" },
  { href: "/docs/index", label: "Docs", prefix: "/docs/" },
];

function toLogin(): void {
  window.location.replace(`/login?next=${encodeURIComponent(window.location.pathname + window.location.search)}`);
}

function useSystemStatus(): SystemStatus | null {
  const [status, setStatus] = useState<SystemStatus | null>(null);
  useEffect(() => {
    let stopped = false;
    const check = () => systemStatus().then((s) => !stopped && setStatus(s), () => undefined);
    void check();
    // The server checks the model server in the background; a minute is soon enough to follow it.
    const timer = window.setInterval(() => void check(), 60000);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, []);
  return status;
}

function Routes({ user }: { user: AuthState }) {
  const loc = useLocation();
  const path = loc.path;
  const [menuOpen, setMenuOpen] = useState(false);
  const banner = bannerFor(useSystemStatus(), path);
  useEffect(() => setMenuOpen(false), [path]);
  // Escape closes the open menu, and the focus goes back to its button.
  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setMenuOpen(false);
      (document.querySelector(".menu-button") as HTMLElement | null)?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [menuOpen]);
  let page;
  let m: Record<string, string> | null;
  if (path === "/kw" || path === "/kw/") page = <WorkspacesPage user={user} workspaceId="" />;
  else if ((m = match("/kw/w/:id", path))) page = <WorkspacesPage user={user} workspaceId={m["id"] ?? ""} />;
  else if ((m = match("/kw/w/:id/d/:doc", path)))
    page = <WorkspacesPage user={user} workspaceId={m["id"] ?? ""} documentId={m["doc"] ?? ""} />;
  else if (path.startsWith("/kw/search")) page = <SearchPage user={user} />;
  else if ((m = match("/kw/chat/:id", path))) page = <ChatPage user={user} chatId={m["id"] ?? ""} />;
  else if (path.startsWith("/kw/chat")) page = <ChatPage user={user} chatId="" />;
  else if (path === "/kw/workflows" || path === "/kw/workflows/") page = <WorkflowsPage user={user} workflowId="" executionId="" />;
  else if ((m = match("/kw/workflows/:id/runs/:exec", path)))
    page = <WorkflowsPage user={user} workflowId={m["id"] ?? ""} executionId={m["exec"] ?? ""} />;
  else if ((m = match("/kw/workflows/:id", path))) page = <WorkflowsPage user={user} workflowId={m["id"] ?? ""} executionId="" />;
  else if (path.startsWith("/kw/packs")) page = <PacksPage user={user} />;
  else if (path.startsWith("/kw/settings")) page = <SettingsPage user={user} path={path} query={loc.query} />;
  else page = (
    <section>
      <h1>Page not found</h1>
      <p><a href="/kw">Go to your workspaces</a></p>
    </section>
  );
  const active = (prefix: string, href: string) =>
    path === href || path.startsWith(prefix) || (href === "/kw" && (path === "/kw/" || path === "/kw"));
  return (
    <div class="shell" onClick={onLinkClick}>
      <a class="skip" href="#main">Skip to content</a>
      <header class="app-header">
        <a class="brand" href="/">tallowfen</a>
        <button type="button" class="secondary menu-button" aria-expanded={menuOpen} aria-controls="app-nav"
          onClick={() => setMenuOpen(!menuOpen)}>Menu</button>
        <nav id="app-nav" aria-label="Application" data-open={menuOpen ? "true" : "false"}>
          <ul>
            {NAV.map((n) => (
              <li key={n.href}>
                <a href={n.href} aria-current={active(n.prefix, n.href) ? "page" : undefined}>{n.label}</a>
              </li>
            ))}
          </ul>
        </nav>
        <div class="user">
          <span class="muted user-email">{user.record.email}</span>
          <a href="/signout">Sign out</a>
        </div>
      </header>
      {banner && <div class={`banner ${banner.kind}`} role={banner.kind === "error" ? "alert" : "status"}><p>{banner.text}</p></div>}
      <main id="main" class="app-main" tabIndex={-1}>{page}</main>
    </div>
  );
}

function App() {
  const [user, setUser] = useState<AuthState | null>(loadAuth);
  const [problem, setProblem] = useState("");
  useEffect(() => {
    if (!loadAuth()) {
      toLogin();
      return;
    }
    const off = onAuthChange((a) => {
      if (!a) toLogin();
      else setUser(a);
    });
    // Checks the token and renews it; a refused one sends the person to sign in again.
    auth.refresh().then((r) => setUser({ token: r.token, record: r.record }), (err) => {
      if (err instanceof ApiError && (err.status === 401 || err.status === 403 || err.status === 404)) clearAuth();
      else setProblem(errorText(err));
    });
    return off;
  }, []);
  if (!user) return <p class="loading">Signing you in…</p>;
  return (
    <>
      {problem && <p class="status error" role="alert">{problem}</p>}
      <Routes user={user} />
    </>
  );
}

export function mountApp(root: HTMLElement): void {
  root.textContent = "";
  render(<App />, root);
}
