// One tool call of an agent: its title, arguments and result, and the approval buttons while it
// waits for the user.
import { useEffect, useRef, useState } from "preact/hooks";
import { agent, errorText } from "../api/client";
import { toolTitle } from "../lib/format";

export interface ToolCardData {
  key: string;
  title: string;
  toolName: string;
  args?: Record<string, unknown> | undefined;
  details?: string | undefined;
  status: "running" | "waiting" | "completed" | "error";
  result?: string | undefined;
  outcome?: string | undefined;
  pendingId?: string | undefined;
  // A result has been applied (a later result of the same tool belongs to another call).
  settled?: boolean | undefined;
}

const OUTCOMES: Record<string, string> = {
  rejected_by_user: "Rejected by you",
  approval_timeout: "The approval timed out",
  approval_expired: "The approval expired",
};

// Scrolls `el` into view above the chat's sticky message box.
export function revealAboveComposer(el: Element | null) {
  if (!el) return;
  el.scrollIntoView({ block: "nearest" });
  const composer = document.querySelector(".composer");
  if (!composer) return;
  const overlap = el.getBoundingClientRect().bottom - composer.getBoundingClientRect().top;
  if (overlap > 0) window.scrollBy({ top: overlap + 8 });
}

export function ToolCard({ card, onDecided }: { card: ToolCardData; onDecided: (approved: boolean) => void }) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState("");
  const decisionRef = useRef<HTMLDivElement>(null);
  const waiting = card.status === "waiting" && !!card.pendingId;
  // A call that waits for the user: its buttons are shown, not left under the message box.
  useEffect(() => {
    if (waiting) revealAboveComposer(decisionRef.current);
  }, [waiting]);
  const decide = async (approve: boolean) => {
    if (!card.pendingId) return;
    setBusy(true);
    setProblem("");
    try {
      if (approve) await agent.approve(card.pendingId);
      else await agent.reject(card.pendingId);
      onDecided(approve);
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  // A call that never ran because of the approval (rejected, expired): one plain card, without
  // the instruction that the model is given in its place.
  const outcome = card.outcome ? OUTCOMES[card.outcome] : undefined;
  const label = outcome ?? (card.status === "waiting" ? "Waiting for your approval" : card.status === "running" ? "Running"
    : card.status === "error" ? "Failed" : "Done");
  const badge = outcome ? "" : card.status === "error" ? "failed" : card.status === "completed" ? "done" : "active";
  const title = (outcome && card.title.startsWith("Error in ") ? "" : card.title) || toolTitle(card.toolName);
  return (
    <article class={`tool-card ${outcome ? "declined" : card.status}`} aria-label={`Tool call: ${title}`}>
      <header>
        <strong>{title}</strong>
        <span class={`badge ${badge}`}>{label}</span>
      </header>
      <details open={card.status === "waiting"}>
        <summary>Arguments of {card.toolName}</summary>
        <pre>{JSON.stringify(card.args ?? {}, null, 2)}</pre>
      </details>
      {card.details && !outcome && <p class="muted">{card.details}</p>}
      {card.result && <p class="tool-result">{card.result}</p>}
      {card.outcome && !outcome && <p class="muted">{card.outcome}</p>}
      {waiting && (
        <div class="toolbar" ref={decisionRef}>
          <button type="button" disabled={busy} onClick={() => void decide(true)}>Approve</button>
          <button type="button" class="danger" disabled={busy} onClick={() => void decide(false)}>Reject</button>
        </div>
      )}
      {problem && <p class="status error" role="alert">{problem}</p>}
    </article>
  );
}
