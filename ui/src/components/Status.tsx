// A status line: errors are announced assertively, other news politely.
export type StatusKind = "ok" | "error" | "info";

export interface StatusValue {
  kind: StatusKind;
  text: string;
}

export function Status({ value, id }: { value: StatusValue | null; id?: string }) {
  if (!value || !value.text) return <p class="status" role="status" aria-live="polite" id={id} />;
  return (
    <p class={`status ${value.kind}`} role={value.kind === "error" ? "alert" : "status"} aria-live="polite" id={id}>
      {value.text}
    </p>
  );
}
