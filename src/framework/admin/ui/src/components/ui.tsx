// Small building blocks shared by the pages: labelled inputs, notices, dialogs and paging.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

let nextId = 0;
export function useId(prefix: string): string {
  const ref = useRef("");
  if (!ref.current) ref.current = `${prefix}-${++nextId}`;
  return ref.current;
}

type InputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "onInput" | "value" | "label" | "type"> & {
  label: string;
  value: string;
  onValue: (v: string) => void;
  error?: string;
  hint?: string;
  type?: string;
};

export function TextInput({ label, value, onValue, error, hint, type = "text", ...rest }: InputProps) {
  const id = useId("in");
  const describedBy = [error ? `${id}-err` : "", hint ? `${id}-hint` : ""].filter(Boolean).join(" ");
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input
        {...rest}
        id={id}
        type={type}
        value={value}
        aria-invalid={error ? "true" : undefined}
        aria-describedby={describedBy || undefined}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
      />
      {hint && <p class="hint" id={`${id}-hint`}>{hint}</p>}
      {error && <p class="field-error" id={`${id}-err`}>{error}</p>}
    </div>
  );
}

type AreaProps = {
  label: string;
  value: string;
  onValue: (v: string) => void;
  error?: string;
  hint?: string;
  rows?: number;
  mono?: boolean;
};

export function TextArea({ label, value, onValue, error, hint, rows = 4, mono }: AreaProps) {
  const id = useId("ta");
  const describedBy = [error ? `${id}-err` : "", hint ? `${id}-hint` : ""].filter(Boolean).join(" ");
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <textarea
        id={id}
        rows={rows}
        class={mono ? "mono" : undefined}
        value={value}
        aria-invalid={error ? "true" : undefined}
        aria-describedby={describedBy || undefined}
        onInput={(e) => onValue((e.currentTarget as HTMLTextAreaElement).value)}
      />
      {hint && <p class="hint" id={`${id}-hint`}>{hint}</p>}
      {error && <p class="field-error" id={`${id}-err`}>{error}</p>}
    </div>
  );
}

export function Checkbox({ label, checked, onChange, error }: {
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  error?: string;
}) {
  const id = useId("cb");
  return (
    <div class="field check">
      <input id={id} type="checkbox" checked={checked}
             aria-describedby={error ? `${id}-err` : undefined}
             onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
      <label for={id}>{label}</label>
      {error && <p class="field-error" id={`${id}-err`}>{error}</p>}
    </div>
  );
}

export interface Option {
  value: string;
  label: string;
}

export function Select({ label, value, options, onValue, error, hint }: {
  label: string;
  value: string;
  options: Option[];
  onValue: (v: string) => void;
  error?: string;
  hint?: string;
}) {
  const id = useId("sel");
  const describedBy = [error ? `${id}-err` : "", hint ? `${id}-hint` : ""].filter(Boolean).join(" ");
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} value={value} aria-invalid={error ? "true" : undefined}
              aria-describedby={describedBy || undefined}
              onChange={(e) => onValue((e.currentTarget as HTMLSelectElement).value)}>
        {options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
      </select>
      {hint && <p class="hint" id={`${id}-hint`}>{hint}</p>}
      {error && <p class="field-error" id={`${id}-err`}>{error}</p>}
    </div>
  );
}

export function MultiSelect({ label, values, options, onValues, error }: {
  label: string;
  values: string[];
  options: Option[];
  onValues: (v: string[]) => void;
  error?: string;
}) {
  const id = useId("msel");
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} multiple size={Math.min(6, Math.max(2, options.length))}
              aria-invalid={error ? "true" : undefined}
              aria-describedby={error ? `${id}-err` : undefined}
              onChange={(e) => onValues(Array.from((e.currentTarget as HTMLSelectElement).selectedOptions)
                .map((o) => o.value))}>
        {options.map((o) => <option key={o.value} value={o.value} selected={values.includes(o.value)}>{o.label}</option>)}
      </select>
      {error && <p class="field-error" id={`${id}-err`}>{error}</p>}
    </div>
  );
}

export function Alert({ children }: { children: ComponentChildren }) {
  if (!children) return null;
  return <p class="alert" role="alert">{children}</p>;
}

export function Notice({ children }: { children: ComponentChildren }) {
  return <p class="notice" role="status">{children}</p>;
}

// A modal dialog (the browser's own, which keeps focus inside and closes on Escape).
export function Dialog({ title, onClose, children, wide }: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const id = useId("dlg");
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => {
      if (d?.open) d.close();
    };
  }, []);
  return (
    <dialog ref={ref} class={wide ? "wide" : undefined} aria-labelledby={id}
            onClose={onClose} onCancel={(e) => { e.preventDefault(); onClose(); }}>
      <div class="dialog-head">
        <h2 id={id}>{title}</h2>
        <button type="button" class="ghost" onClick={onClose}>Close</button>
      </div>
      {children}
    </dialog>
  );
}

export function Confirm({ title, text, action, onConfirm, onClose }: {
  title: string;
  text: string;
  action: string;
  onConfirm: () => Promise<void>;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  return (
    <Dialog title={title} onClose={onClose}>
      <p>{text}</p>
      <Alert>{error}</Alert>
      <div class="actions">
        <button type="button" class="danger" disabled={busy} onClick={async () => {
          setBusy(true);
          setError("");
          try {
            await onConfirm();
            onClose();
          } catch (err) {
            setError(err instanceof Error ? err.message : "Something went wrong.");
            setBusy(false);
          }
        }}>{action}</button>
        <button type="button" class="ghost" onClick={onClose}>Cancel</button>
      </div>
    </Dialog>
  );
}

export function Pager({ page, totalPages, totalItems, onPage }: {
  page: number;
  totalPages: number;
  totalItems: number;
  onPage: (p: number) => void;
}) {
  return (
    <nav class="pager" aria-label="Pages">
      <button type="button" class="ghost" disabled={page <= 1} onClick={() => onPage(page - 1)}>Previous page</button>
      <span>Page {page} of {Math.max(1, totalPages)} ({totalItems} in all)</span>
      <button type="button" class="ghost" disabled={page >= totalPages} onClick={() => onPage(page + 1)}>Next page</button>
    </nav>
  );
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// "2024-05-01 12:00:00.000Z" in the browser's time zone.
export function formatTime(stored: string): string {
  if (!stored) return "";
  const d = new Date(stored.replace(" ", "T"));
  if (Number.isNaN(d.getTime())) return stored;
  return d.toLocaleString();
}
