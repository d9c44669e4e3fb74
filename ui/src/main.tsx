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

async function start(): Promise<void> {
  siteHeader();
  const page = document.body.dataset["page"] ?? "";
  const root = document.getElementById("root");
  switch (page) {
    case "app": {
      const { mountApp } = await import("./app/App");
      mountApp(document.getElementById("app") as HTMLElement);
      return;
    }
    case "signout":
      clearAuth();
      window.location.replace("/");
      return;
    case "redirect":
      window.location.replace(document.body.dataset["to"] || "/");
      return;
  }
  if (!root) return;
  const pages = await import("./pages/public");
  const Page = pages.byName[page];
  if (Page) render(<Page />, root);
}

void start();
