// The warning above every application page: the model server does not answer, or mail is off
// on a page that relies on it.
import type { SystemStatus } from "../api/client";

// Pages where a person relies on mail being sent.
const MAIL_PAGES = ["/kw/settings/account"];

// What the banner above every page says, from the server's status; null when all is well.
export function bannerFor(status: SystemStatus | null, path: string): { kind: "error" | "warn"; text: string } | null {
  if (!status) return null;
  if (status.llm?.reachable === false) {
    const where = status.llm.url ? ` at ${status.llm.url}` : "";
    // The server's sentence names the address and the cause; without one, say what is known.
    const said = status.llm.message.trim() || `The model server${where} cannot be reached.`;
    return {
      kind: "error",
      text: `${said.replace(/([^.!?])$/, "$1.")} Until it answers, search answers, chats and document processing fail; ` +
        "you can also choose a working provider of your own under Settings → Model providers.",
    };
  }
  if (status.mail && status.mail.enabled === false && MAIL_PAGES.some((p) => path.startsWith(p))) {
    return {
      kind: "warn",
      text: "Mail is off on this server: no password-reset link or invitation is sent by e-mail. Ask an administrator " +
        "to set up mail in the admin console (/_/, Settings → Mail).",
    };
  }
  return null;
}
