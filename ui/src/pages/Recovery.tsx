// Password reset (request and confirmation) and e-mail confirmation.
import { useEffect, useState } from "preact/hooks";
import { auth, errorText, mailEnabled } from "../api/client";
import { Field } from "../components/Field";
import { Status, type StatusValue } from "../components/Status";
import { FieldError, useSubmit } from "../components/useSubmit";

function linkToken(): string {
  const q = new URLSearchParams(window.location.search);
  return q.get("t") || q.get("token") || "";
}

export function ForgotPassword() {
  const [email, setEmail] = useState("");
  const [mail, setMail] = useState<boolean | null>(null);
  const form = useSubmit();
  useEffect(() => {
    void mailEnabled().then(setMail);
  }, []);
  if (mail === false) {
    return (
      <div class="card">
        <p class="status error" role="alert">This server does not send mail, so it cannot send you a reset link.</p>
        <p>Ask the administrator to set a new password for you in the admin console, or to set up mail.</p>
        <p class="muted"><a href="/login">Back to sign in</a></p>
      </div>
    );
  }
  const submit = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      await auth.requestPasswordReset(email.trim());
      return "If an account uses this address, a reset link is on its way.";
    });
  };
  return (
    <div class="card">
      <form onSubmit={submit} aria-label="Reset your password">
        <Field label="E-mail" name="email" type="email" value={email} onInput={setEmail} autoComplete="email"
          required error={form.fieldErrors["email"]} />
        <button type="submit" disabled={form.busy}>Send reset link</button>
      </form>
      <Status value={form.status} />
      <p class="muted"><a href="/login">Back to sign in</a></p>
    </div>
  );
}

export function ConfirmPasswordReset() {
  const token = linkToken();
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [done, setDone] = useState(false);
  const form = useSubmit();
  if (done) {
    return (
      <div class="card">
        <p class="status ok" role="status">Your password is changed.</p>
        <p><a class="button" href="/login">Sign in</a></p>
      </div>
    );
  }
  const submit = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      if (password !== confirm) throw new FieldError("passwordConfirm", "The passwords don't match.");
      await auth.confirmPasswordReset(token, password, confirm);
      setDone(true);
    });
  };
  return (
    <div class="card">
      {!token && <p class="status error" role="alert">This link is incomplete: open the link from the e-mail again.</p>}
      <form onSubmit={submit} aria-label="Choose a new password">
        <Field label="New password" name="password" type="password" value={password} onInput={setPassword}
          hint="At least 8 characters." autoComplete="new-password" required error={form.fieldErrors["password"]} />
        <Field label="Repeat the password" name="passwordConfirm" type="password" value={confirm} onInput={setConfirm}
          autoComplete="new-password" required error={form.fieldErrors["passwordConfirm"]} />
        <button type="submit" disabled={form.busy || !token}>Change password</button>
      </form>
      <Status value={form.status} />
    </div>
  );
}

export function ConfirmEmail() {
  const [status, setStatus] = useState<StatusValue | null>({ kind: "info", text: "Confirming your address…" });
  const [ok, setOk] = useState(false);
  useEffect(() => {
    const token = linkToken();
    if (!token) {
      setStatus({ kind: "error", text: "This link is incomplete: open the link from the e-mail again." });
      return;
    }
    auth.confirmVerification(token).then(() => {
      setOk(true);
      setStatus({ kind: "ok", text: "Your e-mail address is confirmed. You can sign in now." });
    }, (err) => setStatus({ kind: "error", text: `The address could not be confirmed: ${errorText(err)}` }));
  }, []);
  return (
    <div class="card">
      <Status value={status} />
      {ok && <p><a class="button" href="/login">Sign in</a></p>}
    </div>
  );
}
