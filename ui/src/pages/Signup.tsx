// Sign-up, optionally with an invitation token (?invite=...); then the confirmation mail.
import { useEffect, useState } from "preact/hooks";
import { auth, errorText, mailEnabled } from "../api/client";
import { Field } from "../components/Field";
import { Status, type StatusValue } from "../components/Status";
import { FieldError, useSubmit } from "../components/useSubmit";

export function Signup() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [invite, setInvite] = useState(() => new URLSearchParams(window.location.search).get("invite") ?? "");
  const [sent, setSent] = useState<{ email: string; invited: boolean } | null>(null);
  const [resend, setResend] = useState<StatusValue | null>(null);
  const [mail, setMail] = useState<boolean | null>(null);
  const form = useSubmit();
  useEffect(() => {
    void mailEnabled().then(setMail);
  }, []);

  const submit = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      if (password !== confirm) throw new FieldError("passwordConfirm", "The passwords don't match.");
      const body: Record<string, string> = { email: email.trim(), password, passwordConfirm: confirm };
      if (invite.trim()) body["pending_account_invite"] = invite.trim();
      const record = await auth.signUp(body);
      setSent({ email: record?.email || email.trim(), invited: !!invite.trim() });
    });
  };

  if (sent && mail === false) {
    return (
      <div class="card">
        <p class="status ok" role="status">The account for <strong>{sent.email}</strong> is created, but not confirmed yet.</p>
        <p>This server does not send mail, so no confirmation link was sent. Ask the administrator to confirm your
          address in the admin console; then sign in.</p>
        <p><a class="button" href="/login">Sign in</a></p>
      </div>
    );
  }

  if (sent) {
    return (
      <div class="card">
        <p class="status ok" role="status">We sent a confirmation link to <strong>{sent.email}</strong>.</p>
        {sent.invited
          ? <p>Open the link to confirm the address; you then join the account that invited you.</p>
          : <p>Open the link to confirm the address. Whether it leads to an account of its own is decided
              when the address is confirmed; this installation may accept new people by invitation only.</p>}
        <button type="button" class="secondary" onClick={() => {
          setResend({ kind: "info", text: "Sending…" });
          auth.requestVerification(sent.email).then(
            () => setResend({ kind: "ok", text: "If the address awaits confirmation, a link is on its way." }),
            (err) => setResend({ kind: "error", text: errorText(err) }));
        }}>Send the link again</button>
        <Status value={resend} />
      </div>
    );
  }

  return (
    <div class="card">
      {mail === false && <p class="notice">This server does not send mail: after signing up, the administrator has to
        confirm your address before you can sign in.</p>}
      <form onSubmit={submit} aria-label="Create an account">
        <Field label="E-mail" name="email" type="email" value={email} onInput={setEmail} autoComplete="email"
          required error={form.fieldErrors["email"]} />
        <Field label="Password" name="password" type="password" value={password} onInput={setPassword}
          hint="At least 8 characters." autoComplete="new-password" required error={form.fieldErrors["password"]} />
        <Field label="Repeat the password" name="passwordConfirm" type="password" value={confirm} onInput={setConfirm}
          autoComplete="new-password" required error={form.fieldErrors["passwordConfirm"]} />
        <Field label="Invitation code (optional)" name="pending_account_invite" value={invite} onInput={setInvite}
          autoComplete="off" error={form.fieldErrors["pending_account_invite"]} />
        <button type="submit" disabled={form.busy}>Create account</button>
      </form>
      <Status value={form.status} />
      <p class="muted">Have an account? <a href="/login">Sign in</a></p>
    </div>
  );
}
