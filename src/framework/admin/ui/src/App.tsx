// The console's frame: the sign-in gate, the navigation and the page of the current path.
import { useEffect, useState } from "preact/hooks";
import { clearSession, loadSession, onSessionChange, refreshSession, type Session } from "./api";
import { Backups } from "./pages/Backups";
import { CollectionPage } from "./pages/CollectionPage";
import { Collections } from "./pages/Collections";
import { Logs } from "./pages/Logs";
import { Settings } from "./pages/Settings";
import { SignIn } from "./pages/SignIn";
import { Superusers } from "./pages/Superusers";
import { Link, usePath } from "./router";

const SECTIONS = [
  { href: "/collections", label: "Collections" },
  { href: "/superusers", label: "Superusers" },
  { href: "/settings", label: "Settings" },
  { href: "/backups", label: "Backups" },
  { href: "/logs", label: "Logs" },
];

function Page({ path, session }: { path: string; session: Session }) {
  const collection = /^\/collections\/([^/]+)\/?$/.exec(path);
  if (collection) return <CollectionPage name={decodeURIComponent(collection[1])} />;
  if (path === "/" || path === "/collections" || path === "/collections/") return <Collections />;
  if (path.startsWith("/superusers")) return <Superusers session={session} />;
  if (path.startsWith("/settings")) return <Settings />;
  if (path.startsWith("/backups")) return <Backups />;
  if (path.startsWith("/logs")) return <Logs />;
  return (
    <>
      <h1>Page not found</h1>
      <p>There is no console page at this address. <Link href="/collections">Go to the collections</Link>.</p>
    </>
  );
}

export function App() {
  const [session, setSession] = useState<Session | null>(loadSession());
  const path = usePath();
  useEffect(() => onSessionChange(setSession), []);
  useEffect(() => {
    // A stored session is checked (and its token renewed) once per visit.
    if (loadSession()) refreshSession().catch(() => undefined);
  }, []);
  useEffect(() => {
    const section = SECTIONS.find((s) => path.startsWith(s.href));
    document.title = `${section ? section.label : "Collections"} · Administration console`;
  }, [path]);

  if (!session) return <SignIn />;
  const active = (href: string) => path.startsWith(href) || (href === "/collections" && path === "/");
  return (
    <div class="frame">
      <a class="skip" href="#main">Skip to the page</a>
      <header class="top">
        <span class="brand">Administration console</span>
        <nav aria-label="Console">
          <ul>
            {SECTIONS.map((s) => (
              <li key={s.href}>
                <Link href={s.href} aria-current={active(s.href) ? "page" : undefined}>{s.label}</Link>
              </li>
            ))}
          </ul>
        </nav>
        <div class="who">
          <span>{String(session.record.email ?? "")}</span>
          <button type="button" class="ghost" onClick={() => clearSession()}>Sign out</button>
        </div>
      </header>
      <main id="main" tabIndex={-1}>
        <Page path={path} session={session} />
      </main>
    </div>
  );
}
