// The chat box: a text area in which "@" followed by a name offers matching documents and
// workspaces; a chosen one becomes a reference of the message.
import { useEffect, useRef, useState } from "preact/hooks";
import { search } from "../api/client";

export interface Mention {
  type: "document_id" | "workspace_id";
  value: string;
  label: string;
}

interface Props {
  value: string;
  onInput: (value: string) => void;
  onSubmit: () => void;
  onMention: (m: Mention) => void;
  disabled?: boolean;
  label: string;
}

function mentionAt(text: string, caret: number): { start: number; query: string } | null {
  const m = /(^|\s)@([^\s@]{1,60})$/.exec(text.slice(0, caret));
  if (!m) return null;
  return { start: caret - (m[2] as string).length - 1, query: m[2] as string };
}

export function MentionInput({ value, onInput, onSubmit, onMention, disabled, label }: Props) {
  const area = useRef<HTMLTextAreaElement>(null);
  const [items, setItems] = useState<Mention[]>([]);
  const [active, setActive] = useState(0);
  const [at, setAt] = useState<{ start: number; query: string } | null>(null);

  useEffect(() => {
    if (!at) {
      setItems([]);
      return;
    }
    let live = true;
    const timer = window.setTimeout(() => {
      search.mentions(at.query).then((r) => {
        if (!live) return;
        const docs = (r.documents ?? []).map((d) => ({ type: "document_id" as const, value: d.id, label: d.name }));
        const wss = (r.workspaces ?? []).map((w) => ({ type: "workspace_id" as const, value: w.id, label: w.name }));
        setItems([...docs, ...wss]);
        setActive(0);
      }, () => live && setItems([]));
    }, 150);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [at?.query, at?.start]);

  const choose = (m: Mention) => {
    if (!at) return;
    const before = value.slice(0, at.start);
    const after = value.slice(at.start + at.query.length + 1);
    const next = `${before}@${m.label} ${after}`;
    onInput(next);
    onMention(m);
    setAt(null);
    setItems([]);
    requestAnimationFrame(() => {
      const pos = before.length + m.label.length + 2;
      area.current?.focus();
      area.current?.setSelectionRange(pos, pos);
    });
  };

  const open = items.length > 0 && !!at;
  return (
    <div class="mention-box">
      <label for="chat-input" class="visually-hidden">{label}</label>
      <textarea id="chat-input" ref={area} rows={3} value={value} disabled={disabled}
        placeholder="Write a message; type @ to mention a document or workspace"
        role="combobox" aria-expanded={open} aria-controls="mention-list" aria-autocomplete="list"
        aria-activedescendant={open ? `mention-${active}` : undefined}
        onInput={(e) => {
          const t = e.currentTarget;
          onInput(t.value);
          setAt(mentionAt(t.value, t.selectionStart ?? t.value.length));
        }}
        onKeyDown={(e) => {
          if (open) {
            if (e.key === "ArrowDown") { e.preventDefault(); setActive((active + 1) % items.length); return; }
            if (e.key === "ArrowUp") { e.preventDefault(); setActive((active - 1 + items.length) % items.length); return; }
            if (e.key === "Enter" || e.key === "Tab") { e.preventDefault(); choose(items[active] as Mention); return; }
            if (e.key === "Escape") { e.preventDefault(); setAt(null); return; }
          }
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            onSubmit();
          }
        }} />
      {open && (
        <ul id="mention-list" role="listbox" class="mention-list" aria-label="Mentions">
          {items.map((m, i) => (
            <li key={`${m.type}-${m.value}`} id={`mention-${i}`} role="option" aria-selected={i === active}
              onMouseDown={(e) => { e.preventDefault(); choose(m); }}>
              {m.label} <span class="muted">{m.type === "document_id" ? "document" : "workspace"}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
