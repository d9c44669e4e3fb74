// The chat's timeline as the page shows it, from the stored history and from live events.
import type { AgentNotification, ChatHistory } from "../api/types";
import type { ToolCardData } from "./ToolCard";

export type ChatItem =
  | { kind: "message"; key: string; id: string; role: "user" | "assistant"; text: string; streaming?: boolean; error?: string }
  | { kind: "tool"; key: string; card: ToolCardData };

export function fromHistory(h: ChatHistory): ChatItem[] {
  const items: ChatItem[] = [];
  for (const ev of h.events ?? []) {
    if (ev.type === "message" && ev.message) {
      const m = ev.message;
      if (m.role !== "user" && m.role !== "assistant") continue;
      // The stored "Tool: name" messages are shown as their tool cards.
      if (m.role === "assistant" && m.metadata && Array.isArray(m.metadata.tool_calls) && m.metadata.tool_calls.length) continue;
      items.push({ kind: "message", key: m.id, id: m.id, role: m.role, text: m.content });
    } else if (ev.type === "tool_execution" && ev.tool_execution) {
      const t = ev.tool_execution;
      items.push({
        kind: "tool",
        key: `tool-${items.length}-${ev.timestamp}`,
        card: {
          key: `tool-${items.length}`,
          title: t.result?.title || t.title,
          toolName: t.tool_name,
          args: t.arguments,
          details: t.result?.details ?? t.details,
          status: t.status === "error" || t.result?.error ? "error" : t.status === "pending" ? "running" : "completed",
          outcome: t.ui_outcome ?? t.result?.ui_outcome,
          settled: true,
        },
      });
    }
  }
  return items;
}

// The user's decision on a waiting call, before its result arrives: approved, it runs; rejected,
// it never will (the result that follows completes this same card).
export function markDecided(items: ChatItem[], key: string, approved: boolean): ChatItem[] {
  return items.map((x) => x.kind === "tool" && x.key === key
    ? { ...x, card: { ...x.card, status: approved ? "running" : "error", pendingId: undefined,
      outcome: approved ? undefined : "rejected_by_user" } }
    : x);
}

let seq = 0;
const nextKey = (p: string) => `${p}-${Date.now()}-${++seq}`;

// Applies one live event to the list.
export function applyEvent(items: ChatItem[], ev: AgentNotification): ChatItem[] {
  const out = items.slice();
  const lastDraft = () => {
    for (let i = out.length - 1; i >= 0; i--) {
      const it = out[i] as ChatItem;
      if (it.kind === "message" && it.role === "assistant" && it.streaming) return i;
      if (it.kind === "tool") break;
    }
    return -1;
  };
  switch (ev.type) {
    case "user_message": {
      const m = ev.user_message;
      if (!m) return out;
      const i = out.findIndex((it) => it.kind === "message" && it.role === "user" && it.id === "");
      const item: ChatItem = { kind: "message", key: m.id, id: m.id, role: "user", text: m.content };
      if (i >= 0) out[i] = item;
      else out.push(item);
      return out;
    }
    case "message_chunk": {
      const c = ev.message_chunk;
      if (!c) return out;
      let i = lastDraft();
      if (i < 0 && (c.content || c.error)) {
        out.push({ kind: "message", key: nextKey("a"), id: "", role: "assistant", text: "", streaming: true });
        i = out.length - 1;
      }
      if (i >= 0) {
        const d = out[i] as Extract<ChatItem, { kind: "message" }>;
        out[i] = { ...d, text: d.text + (c.content ?? ""), streaming: !c.is_last, error: c.error ?? d.error ?? "" };
      }
      if (c.is_last) {
        for (let j = 0; j < out.length; j++) {
          const it = out[j] as ChatItem;
          if (it.kind === "message" && it.streaming) out[j] = { ...it, streaming: false };
        }
      }
      return out.filter((it) => !(it.kind === "message" && it.role === "assistant" && !it.streaming && !it.text && !it.error));
    }
    case "tool_call_details": {
      const d = ev.tool_call_details;
      if (!d) return out;
      const i = lastDraft();
      if (i >= 0) {
        const draft = out[i] as Extract<ChatItem, { kind: "message" }>;
        if (draft.text) out[i] = { ...draft, streaming: false };
        else out.splice(i, 1);
      }
      const key = nextKey("t");
      out.push({ kind: "tool", key, card: { key, title: d.title, toolName: d.tool_name, args: d.arguments, details: d.details, status: "running" } });
      return out;
    }
    case "pending_tool_approval": {
      const p = ev.pending_tool_approval;
      if (!p) return out;
      for (let i = out.length - 1; i >= 0; i--) {
        const it = out[i] as ChatItem;
        if (it.kind === "tool" && it.card.toolName === p.tool_name && it.card.status === "running") {
          out[i] = { ...it, card: { ...it.card, status: "waiting", pendingId: p.pending_id, args: it.card.args ?? p.arguments } };
          return out;
        }
      }
      const key = nextKey("t");
      out.push({ kind: "tool", key, card: { key, title: p.tool_name, toolName: p.tool_name, args: p.arguments, status: "waiting", pendingId: p.pending_id } });
      return out;
    }
    case "tool_result": {
      const r = ev.tool_result_notification;
      if (!r) return out;
      for (let i = out.length - 1; i >= 0; i--) {
        const it = out[i] as ChatItem;
        // The call's own card, also when the user's decision has already marked it.
        if (it.kind === "tool" && it.card.toolName === r.tool_name && !it.card.settled) {
          out[i] = { ...it, card: { ...it.card, title: r.ui_outcome ? it.card.title : r.title || it.card.title,
            details: r.ui_outcome ? undefined : r.details ?? it.card.details,
            status: r.error ? "error" : "completed", outcome: r.ui_outcome, pendingId: undefined, settled: true } };
          return out;
        }
      }
      const key = nextKey("t");
      out.push({ kind: "tool", key, card: { key, title: r.title, toolName: r.tool_name, details: r.details,
        status: r.error ? "error" : "completed", outcome: r.ui_outcome, settled: true } });
      return out;
    }
  }
  return out;
}
