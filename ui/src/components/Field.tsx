// A labelled input with its hint and its error, tied together for assistive technology.
import type { JSX } from "preact";

interface FieldProps {
  label: string;
  name: string;
  value: string;
  onInput: (value: string) => void;
  type?: string;
  hint?: string;
  error?: string | undefined;
  autoComplete?: string;
  required?: boolean;
  multiline?: boolean;
  rows?: number;
  placeholder?: string;
  inputClass?: string;
}

export function Field(props: FieldProps) {
  const id = `f-${props.name}`;
  const described = [props.hint ? `${id}-hint` : "", props.error ? `${id}-error` : ""].filter(Boolean).join(" ");
  const common = {
    id,
    name: props.name,
    value: props.value,
    required: props.required,
    placeholder: props.placeholder,
    class: props.inputClass,
    "aria-invalid": props.error ? ("true" as const) : undefined,
    "aria-describedby": described || undefined,
    onInput: (e: JSX.TargetedEvent<HTMLInputElement | HTMLTextAreaElement>) => props.onInput(e.currentTarget.value),
  };
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      {props.hint && <small id={`${id}-hint`}>{props.hint}</small>}
      {props.multiline ? (
        <textarea rows={props.rows ?? 4} {...common} />
      ) : (
        <input type={props.type ?? "text"} autoComplete={props.autoComplete} spellcheck={false} {...common} />
      )}
      {props.error && <span class="field-error" id={`${id}-error`}>{props.error}</span>}
    </div>
  );
}

interface CheckProps {
  label: string;
  name: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  hint?: string;
}

export function Check(props: CheckProps) {
  const box = (
    <label class="check">
      <input type="checkbox" name={props.name} checked={props.checked} aria-describedby={props.hint ? `c-${props.name}-hint` : undefined}
        onChange={(e) => props.onChange(e.currentTarget.checked)} />
      {props.label}
    </label>
  );
  if (!props.hint) return box;
  return (
    <div class="field">
      {box}
      <small id={`c-${props.name}-hint`}>{props.hint}</small>
    </div>
  );
}

interface SelectProps {
  label: string;
  name: string;
  value: string;
  options: Array<{ value: string; label: string }>;
  onChange: (value: string) => void;
}

export function Select(props: SelectProps) {
  const id = `f-${props.name}`;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <select id={id} name={props.name} value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
        {props.options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
      </select>
    </div>
  );
}
