// Sign-in with e-mail and password.
import { useState } from "preact/hooks";
import { auth } from "../api/client";
import { Field } from "../components/Field";
import { Status } from "../components/Status";
import { useSubmit } from "../components/useSubmit";
import { safeNext } from "../lib/router";
import { SetupNotice } from "./SetupNotice";

export function Login() {
  const [identity, setIdentity] = useState("");
  const [password, setPassword] = useState("");
  const form = useSubmit();
  const submit = (e: Event) => {
    e.preventDefault();
    void form.run(async () => {
      await auth.signIn(identity.trim(), password);
      window.location.assign(safeNext(new URLSearchParams(window.location.search).get("next")));
    });
  };
  return (
    <>
      <SetupNotice />
      <div class="card">
        <form onSubmit={submit} aria-label="Sign in">
          <Field label="E-mail" name="identity" type="email" value={identity} onInput={setIdentity}
            autoComplete="username" required error={form.fieldErrors["identity"]} />
          <Field label="Password" name="password" type="password" value={password} onInput={setPassword}
            autoComplete="current-password" required error={form.fieldErrors["password"]} />
          <button type="submit" disabled={form.busy}>Sign in</button>
        </form>
        <Status value={form.status} />
        <p class="muted"><a href="/forgot-password">Forgot your password?</a> · <a href="/signup">Create an account</a></p>
      </div>
    </>
  );
}
