// Agent chat: the chat list, the timeline with streamed answers and tool cards, approval of tool
// calls, stop, and editing a sent message.
import { useEffect, useRef, useState } from "preact/hooks";
import { agent, deleteRecord, errorText, listAll, realtime, type AuthState } from "../api/client";
import type { AgentNotification, AgentRecord, ChatRecord } from "../api/types";
import { Select } from "../components/Field";
import { Status, type StatusValue } from "../components/Status";
import { renderMarkdown } from "../lib/markdown";
import { navigate } from "../lib/router";
import { applyEvent, fromHistory, markDecided, type ChatItem } from "./chatItems";
import { MentionInput, type Mention } from "./MentionInput";
import { revealAboveComposer, ToolCard } from "./ToolCard";

interface Stream {
  sessionId: string;
  chatId: string;
  off: () => void;
}

export function ChatPage({ chatId }: { user: AuthState; chatId: string }) {
  const [chats, setChats] = useState<ChatRecord[]>([]);
  const [agents, setAgents] = useState<AgentRecord[]>([]);
  const [agentId, setAgentId] = useState("");
  const [items, setItems] = useState<ChatItem[]>([]);
  const [text, setText] = useState("");
  const [mentions, setMentions] = useState<Mention[]>([]);
  const [editing, setEditing] = useState<{ id: string } | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const [stream, setStream] = useState<Stream | null>(null);
  const ownNavigation = useRef("");
  const endRef = useRef<HTMLDivElement>(null);

  const loadChats = () =>
    listAll<ChatRecord>("agent_chats", { sort: "-updated" }).then(setChats, (err) => setStatus({ kind: "error", text: errorText(err) }));

  useEffect(() => {
    void loadChats();
    listAll<AgentRecord>("agents", { sort: "name" }).then(setAgents, () => setAgents([]));
  }, []);

  useEffect(() => {
    if (ownNavigation.current && ownNavigation.current === chatId) return;
    setEditing(null);
    if (!chatId) {
      setItems([]);
      return;
    }
    agent.history(chatId).then((h) => setItems(fromHistory(h)), (err) => setStatus({ kind: "error", text: errorText(err) }));
  }, [chatId]);

  useEffect(() => () => stream?.off(), [stream]);
  useEffect(() => revealAboveComposer(endRef.current), [items.length]);

  const finish = () => {
    setStream((s) => {
      s?.off();
      return null;
    });
    ownNavigation.current = "";
  };

  const send = async () => {
    const content = text.trim();
    if (!content || stream) return;
    setStatus(null);
    const options: Record<string, unknown> = {};
    // A chat goes on with the agent it was started with; the pick is for a new chat only.
    if (agentId && !chatId) options["agent_id"] = agentId;
    const refs = mentions.filter((m) => content.includes(`@${m.label}`)).map((m) => ({ type: m.type, value: m.value }));
    if (refs.length) options["references"] = refs;
    const body: Record<string, unknown> = { content };
    if (Object.keys(options).length) body["options"] = options;
    if (editing) body["edited_message_id"] = editing.id;
    const path = chatId || "new";
    setItems((prev) => {
      let base = prev;
      if (editing) {
        const i = prev.findIndex((it) => it.kind === "message" && it.id === editing.id);
        if (i >= 0) base = prev.slice(0, i);
      }
      return [...base, { kind: "message", key: `u-${Date.now()}`, id: "", role: "user", text: content }];
    });
    setText("");
    setMentions([]);
    setEditing(null);
    try {
      if (realtime.failing) throw new Error(`Live updates are unavailable (${realtimeProblem()}); the answer cannot be shown.`);
      const reply = await agent.sendStream(path, body);
      const off = realtime.subscribe(reply.topic, (data) => {
        const ev = data as AgentNotification;
        for (const a of ev.follow_up_actions ?? []) {
          if (a.name === "reload-chat-title") void loadChats();
        }
        setItems((prev) => applyEvent(prev, ev));
        if (ev.type === "message_chunk" && ev.message_chunk?.is_last) {
          if (ev.message_chunk.error) setStatus({ kind: "error", text: ev.message_chunk.error });
          finish();
          void loadChats();
        }
      });
      setStream({ sessionId: reply.session_id, chatId: reply.chat_id, off });
      await realtime.ready();
      if (realtime.failing) void followByHistory(reply.chat_id);
      if (!chatId && reply.chat_id) {
        ownNavigation.current = reply.chat_id;
        navigate(`/kw/chat/${reply.chat_id}`, true);
        void loadChats();
      }
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
      setItems((prev) => prev.filter((it) => !(it.kind === "message" && it.role === "user" && it.id === "")));
      setText(content);
    }
  };

  // Without live updates the answer is read from the stored history once it is there.
  const followByHistory = async (id: string) => {
    setStatus({ kind: "info", text: `Live updates are unavailable (${realtimeProblem()}); the answer appears when it is stored.` });
    for (let i = 0; i < 90; i++) {
      await new Promise((r) => setTimeout(r, 2000));
      try {
        const list = fromHistory(await agent.history(id));
        const last = list[list.length - 1];
        if (last && last.kind === "message" && last.role === "assistant") {
          setItems(list);
          setStatus(null);
          finish();
          return;
        }
      } catch {
        // try again
      }
    }
    finish();
  };

  const stop = async () => {
    if (!stream) return;
    try {
      await agent.stop(stream.chatId || chatId, stream.sessionId);
      setStatus({ kind: "info", text: "Stopped." });
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
    setItems((prev) => prev.map((it) => (it.kind === "message" && it.streaming ? { ...it, streaming: false } : it)));
    finish();
  };

  const removeChat = async (c: ChatRecord) => {
    if (!window.confirm(`Delete the chat "${c.title || "Untitled chat"}"?`)) return;
    try {
      await deleteRecord("agent_chats", c.id);
      await loadChats();
      if (c.id === chatId) navigate("/kw/chat");
    } catch (err) {
      setStatus({ kind: "error", text: errorText(err) });
    }
  };

  const openChat = chats.find((c) => c.id === chatId);
  const lastUser = [...items].reverse().find((it) => it.kind === "message" && it.role === "user" && it.id);
  return (
    <div class="split">
      <aside class="pane">
        <nav aria-label="Chats">
          <h2 class="pane-title">Chats</h2>
          <p><a class="button" href="/kw/chat">New chat</a></p>
          {chats.length === 0 ? <p class="muted">No chats yet.</p> : (
            <ul class="chat-list">
              {chats.map((c) => (
                <li key={c.id}>
                  <a href={`/kw/chat/${c.id}`} aria-current={c.id === chatId ? "page" : undefined}>
                    <span class="chat-title">{c.title || "Untitled chat"}</span>
                    <small class="chat-meta">{chatAgent(c, agents)} · <time dateTime={c.updated}>{shortDate(c.updated)}</time></small>
                  </a>
                  <button type="button" class="icon" aria-label={`Delete chat ${c.title || "Untitled chat"}`} onClick={() => void removeChat(c)}>×</button>
                </li>
              ))}
            </ul>
          )}
        </nav>
      </aside>
      <section class="content chat">
        <h1>{openChat?.title || (chatId ? "Chat" : "New chat")}</h1>
        {chatId && openChat && <p class="muted chat-agent">Agent: <strong>{chatAgent(openChat, agents)}</strong></p>}
        {!chatId && agents.length > 0 && (
          <Select label="Agent" name="agent" value={agentId} onChange={setAgentId}
            options={[{ value: "", label: "Default agent" }, ...agents.map((a) => ({ value: a.id, label: a.name }))]} />
        )}
        <div class="timeline" aria-live="polite" aria-busy={!!stream}>
          {items.length === 0 && <p class="muted">Ask anything about your documents.</p>}
          {items.map((it) => it.kind === "tool" ? (
            <ToolCard key={it.key} card={it.card} onDecided={(ok) => setItems((prev) => markDecided(prev, it.key, ok))} />
          ) : (
            <div key={it.key} class={`bubble ${it.role}`}>
              <span class="visually-hidden">{it.role === "user" ? "You:" : "Agent:"}</span>
              {it.role === "assistant"
                ? <div class="markdown" dangerouslySetInnerHTML={{ __html: renderMarkdown(it.text || (it.streaming ? "…" : "")) }} />
                : <p>{it.text}</p>}
              {it.error && <p class="status error" role="alert">{it.error}</p>}
              {it.role === "user" && it.id && it === lastUser && !stream && (
                <button type="button" class="link" onClick={() => { setEditing({ id: it.id }); setText(it.text); focusMessageBox(); }}>Edit and resend</button>
              )}
            </div>
          ))}
          <div ref={endRef} />
        </div>
        <Status value={status} />
        <form class="composer" onSubmit={(e) => { e.preventDefault(); void send(); }}>
          {editing && <p class="muted">Editing your last message. <button type="button" class="link" onClick={() => { setEditing(null); setText(""); }}>Cancel</button></p>}
          <MentionInput label="Message" value={text} onInput={setText} onSubmit={() => void send()}
            onMention={(m) => setMentions((prev) => [...prev.filter((x) => x.value !== m.value), m])} />
          <div class="toolbar">
            {stream ? <button type="button" class="danger" onClick={() => void stop()}>Stop</button>
              : <button type="submit" disabled={!text.trim()}>{editing ? "Resend" : "Send"}</button>}
          </div>
        </form>
      </section>
    </div>
  );
}

// Moves the focus to the message box (once it holds the text to edit), its end selected.
function focusMessageBox() {
  window.setTimeout(() => {
    const box = document.getElementById("chat-input") as HTMLTextAreaElement | null;
    if (!box) return;
    box.focus();
    box.setSelectionRange(box.value.length, box.value.length);
  }, 0);
}

// The agent of a chat by its current name (the name it had when the chat began, for one deleted
// since).
function chatAgent(c: ChatRecord, agents: AgentRecord[]): string {
  const id = c.context?.agent_id;
  if (!id) return "Default model";
  return agents.find((a) => a.id === id)?.name ?? c.context?.agent_name ?? "Deleted agent";
}

// "17 Dec, 14:05" this year, "17 Dec 2025" before.
function shortDate(text: string | undefined): string {
  if (!text) return "";
  const d = new Date(text.replace(" ", "T"));
  if (Number.isNaN(d.getTime())) return text;
  const thisYear = d.getFullYear() === new Date().getFullYear();
  return thisYear
    ? d.toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" })
    : d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}

let lastProblem = "";
realtime.onStatus((p) => {
  lastProblem = p ?? "";
});
function realtimeProblem(): string {
  return lastProblem || "no connection";
}
