// First-run set-up: the setup key printed by the server, then the administrator's sign-in.
import { useEffect, useState } from "preact/hooks";
import { ApiError, auth, forgetSetUp, loadAuth, system } from "../api/client";
import { Field } from "../components/Field";
import { Status } from "../components/Status";
import { FieldError, useSubmit } from "../components/useSubmit";

export function Install() {
  const signedIn = loadAuth();
  const [done, setDone] = useState(!!signedIn);
  const [key, setKey] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const form = useSubmit();

  useEffect(() => {
    // After set-up anyone may ask; before it the server wants the key (a 401 here).
    // A browser that saw this address set up before may face a new installation: this page asks.
    if (!done) {
      system.initStatus().then((r) => setDone(r.initialized), (err) => {
        if (err instanceof ApiError && err.status === 401) forgetSetUp();
      });
    }
  }, []);

  if (done) {
    return (
      <div class="card">
        <p class="status ok" role="status">This installation is set up already.</p>
        {signedIn ? (
          <>
            <p>You are signed in as <strong>{signedIn.record.email}</strong>.</p>
            <p><a class="button" href="/kw">Open the app</a></p>
          </>
        ) : <p><a class="button" href="/login">Sign in</a></p>}
      </div>
    );
  }

  const submit = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      const k = key.trim();
      if (!k) throw new FieldError("setup_key", "Enter the setup key printed by the server.");
      if (!email.trim()) throw new FieldError("email", "Enter the administrator's e-mail address.");
      if (password.length < 8) throw new FieldError("password", "Password must be at least 8 characters.");
      if (password !== confirm) throw new FieldError("password_confirm", "The passwords don't match.");
      const status = await system.initStatus(k);
      if (status.initialized) {
        setDone(true);
        return;
      }
      await system.initialize(k, email.trim(), password);
      form.setStatus({ kind: "ok", text: "Set-up finished. Signing you in…" });
      try {
        await auth.signIn(email.trim(), password);
        window.location.assign("/kw");
      } catch {
        window.location.assign("/login");
      }
    });
  };

  return (
    <div class="card">
      <form onSubmit={submit} noValidate aria-label="First-run set-up">
        <p class="muted">The server printed a setup key when it started. Paste it here and choose the
          administrator's sign-in.</p>
        <Field label="Setup key" name="setup_key" value={key} onInput={setKey} inputClass="setup-key"
          autoComplete="off" required error={form.fieldErrors["setup_key"]} />
        <Field label="Administrator e-mail" name="email" type="email" value={email} onInput={setEmail}
          autoComplete="email" required error={form.fieldErrors["email"]} />
        <Field label="Password" name="password" type="password" value={password} onInput={setPassword}
          hint="At least 8 characters." autoComplete="new-password" required error={form.fieldErrors["password"]} />
        <Field label="Repeat the password" name="password_confirm" type="password" value={confirm}
          onInput={setConfirm} autoComplete="new-password" required error={form.fieldErrors["password_confirm"]} />
        <button type="submit" disabled={form.busy}>Finish set-up</button>
      </form>
      <Status value={form.status} />
    </div>
  );
}
