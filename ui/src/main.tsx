// The entry of every page: the signed-in state of the site header, and the page's behaviour named
// by <body data-page="...">. The application itself is loaded only on its own page.
import { render } from "preact";
import { clearAuth, loadAuth } from "./api/client";
import "./styles.css";

function siteHeader(): void {
  const signedIn = !!loadAuth();
  document.querySelectorAll<HTMLElement>("[data-when-signed-in]").forEach((el) => {
    el.hidden = !signedIn;
  });
  document.querySelectorAll<HTMLElement>("[data-when-signed-out]").forEach((el) => {
    el.hidden = signedIn;
  });
}

// Pages whose behaviour needs no component of its own.
const plain: Record<string, () => Promise<void> | void> = {
  app: async () => {
    const { mountApp } = await import("./app/App");
    mountApp(document.getElementById("app") as HTMLElement);
  },
  signout: () => {
    clearAuth();
    window.location.replace("/");
  },
  redirect: () => {
    window.location.replace(document.body.dataset["to"] || "/");
  },
};

async function start(): Promise<void> {
  siteHeader();
  const page = document.body.dataset["page"] ?? "";
  const run = plain[page];
  if (run) {
    await run();
    return;
  }
  const root = document.getElementById("root");
  if (!root) return;
  const pages = await import("./pages/public");
  const Page = pages.byName[page];
  if (Page) render(<Page />, root);
}

void start();
