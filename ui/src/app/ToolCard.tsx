// One tool call of an agent: its title, arguments and result, and the approval buttons while it
// waits for the user.
import { useState } from "preact/hooks";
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
}

const OUTCOMES: Record<string, string> = {
  rejected_by_user: "Rejected by you",
  approval_timeout: "The approval timed out",
  approval_expired: "The approval expired",
};

export function ToolCard({ card, onDecided }: { card: ToolCardData; onDecided: (approved: boolean) => void }) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState("");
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
  const label = card.status === "waiting" ? "Waiting for your approval" : card.status === "running" ? "Running"
    : card.status === "error" ? "Failed" : "Done";
  return (
    <article class={`tool-card ${card.status}`} aria-label={`Tool call: ${card.title || toolTitle(card.toolName)}`}>
      <header>
        <strong>{card.title || toolTitle(card.toolName)}</strong>
        <span class={`badge ${card.status === "error" ? "failed" : card.status === "completed" ? "done" : "active"}`}>{label}</span>
      </header>
      <details open={card.status === "waiting"}>
        <summary>Arguments of {card.toolName}</summary>
        <pre>{JSON.stringify(card.args ?? {}, null, 2)}</pre>
      </details>
      {card.details && <p class="muted">{card.details}</p>}
      {card.result && <p class="tool-result">{card.result}</p>}
      {card.outcome && <p class="muted">{OUTCOMES[card.outcome] ?? card.outcome}</p>}
      {card.status === "waiting" && card.pendingId && (
        <div class="toolbar">
          <button type="button" disabled={busy} onClick={() => void decide(true)}>Approve</button>
          <button type="button" class="danger" disabled={busy} onClick={() => void decide(false)}>Reject</button>
        </div>
      )}
      {problem && <p class="status error" role="alert">{problem}</p>}
    </article>
  );
}
