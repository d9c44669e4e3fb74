// Sign-in of a superuser.
import { useState } from "preact/hooks";
import { errorText, saveSession, signIn } from "../api";
import { Alert, TextInput } from "../components/ui";

export function SignIn() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  return (
    <main class="signin" id="main">
      <h1>Administration console</h1>
      <p>Sign in with a superuser account.</p>
      <form onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        setError("");
        try {
          saveSession(await signIn(email.trim(), password));
        } catch (err) {
          setError(errorText(err));
          setBusy(false);
        }
      }}>
        <TextInput label="E-mail" type="email" autoComplete="username" required value={email} onValue={setEmail} />
        <TextInput label="Password" type="password" autoComplete="current-password" required value={password}
                   onValue={setPassword} />
        <Alert>{error}</Alert>
        <button type="submit" disabled={busy}>Sign in</button>
      </form>
    </main>
  );
}
