// A small history-API router for the application under /kw.
import { useEffect, useState } from "preact/hooks";

export interface Location {
  path: string;
  query: URLSearchParams;
}

const listeners = new Set<() => void>();

function current(): Location {
  return { path: window.location.pathname, query: new URLSearchParams(window.location.search) };
}

export function navigate(to: string, replace = false): void {
  if (replace) window.history.replaceState(null, "", to);
  else window.history.pushState(null, "", to);
  listeners.forEach((l) => l());
  window.scrollTo(0, 0);
}

window.addEventListener("popstate", () => listeners.forEach((l) => l()));

export function useLocation(): Location {
  const [loc, setLoc] = useState(current);
  useEffect(() => {
    const update = () => setLoc(current());
    listeners.add(update);
    return () => {
      listeners.delete(update);
    };
  }, []);
  return loc;
}

// Matches "/kw/w/:id" style patterns; returns the named segments or null.
export function match(pattern: string, path: string): Record<string, string> | null {
  const p = pattern.split("/").filter(Boolean);
  const s = path.replace(/\/+$/, "").split("/").filter(Boolean);
  if (p.length !== s.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < p.length; i++) {
    const part = p[i] as string;
    const seg = s[i] as string;
    if (part.startsWith(":")) {
      try {
        params[part.slice(1)] = decodeURIComponent(seg);
      } catch {
        return null;
      }
    } else if (part !== seg) {
      return null;
    }
  }
  return params;
}

// A page with unsaved changes: the question an in-app link asks before it leaves the page, and
// the paths below which the page (and its changes) stays.
let leaveQuestion: string | null = null;
let leaveScope = "";

// While `question` is set, following an in-app link out of `scope` asks it first, and a reload
// or a page load asks the browser's own question.
export function useLeaveGuard(question: string | null, scope: string): void {
  useEffect(() => {
    if (!question) return;
    leaveQuestion = question;
    leaveScope = scope;
    const onUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", onUnload);
    return () => {
      if (leaveQuestion === question) leaveQuestion = null;
      window.removeEventListener("beforeunload", onUnload);
    };
  }, [question, scope]);
}

// Follows in-app links without a page load (a click on <a href="/kw/..."> without modifiers).
export function onLinkClick(e: MouseEvent): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const a = (e.target as Element | null)?.closest?.("a");
  if (!a || a.target || a.hasAttribute("download")) return;
  const href = a.getAttribute("href");
  if (!href || !href.startsWith("/kw")) return;
  e.preventDefault();
  const stays = leaveScope !== "" && (href === leaveScope || href.startsWith(`${leaveScope}/`));
  if (leaveQuestion && !stays && !window.confirm(leaveQuestion)) return;
  leaveQuestion = null;
  navigate(href);
}

// Only paths of this site are followed after sign-in.
export function safeNext(next: string | null): string {
  return next && next.startsWith("/") && !next.startsWith("//") && !next.startsWith("/\\") ? next : "/kw";
}
