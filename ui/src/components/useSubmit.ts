// Runs a form action with the button disabled and reports its failure as a status and as
// per-field errors (the server's `data` object names the fields).
import { useState } from "preact/hooks";
import { ApiError, errorText } from "../api/client";
import type { StatusValue } from "./Status";

export class FieldError extends Error {
  readonly field: string;
  constructor(field: string, message: string) {
    super(message);
    this.field = field;
  }
}

export function useSubmit() {
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});

  async function run(action: () => Promise<void | string>): Promise<boolean> {
    setBusy(true);
    setStatus({ kind: "info", text: "Working…" });
    setFieldErrors({});
    try {
      const done = await action();
      setStatus(done ? { kind: "ok", text: done } : null);
      return true;
    } catch (err) {
      if (err instanceof FieldError) {
        setFieldErrors({ [err.field]: err.message });
      } else if (err instanceof ApiError) {
        const fields: Record<string, string> = {};
        for (const [name, info] of Object.entries(err.data)) {
          if (info && typeof info.message === "string") fields[name] = info.message;
        }
        setFieldErrors(fields);
      }
      setStatus({ kind: "error", text: errorText(err) });
      return false;
    } finally {
      setBusy(false);
    }
  }

  return { busy, status, setStatus, fieldErrors, run };
}
