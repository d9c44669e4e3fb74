// Superusers: the list, a new superuser, a new password, deletion.
import { useCallback, useEffect, useState } from "preact/hooks";
import {
  api,
  ApiError,
  clearSession,
  enc,
  errorText,
  saveSession,
  signIn,
  SUPERUSERS,
  type ListReply,
  type RecordData,
  type Session,
} from "../api";
import { Alert, Confirm, Dialog, Notice, TextInput, formatTime } from "../components/ui";

const BASE = `/api/collections/${SUPERUSERS}/records`;

function PasswordDialog({ user, self, onClose, onDone }: {
  user: RecordData;
  self: boolean;
  onClose: () => void;
  onDone: (text: string) => void;
}) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<ApiError | string>("");
  const [busy, setBusy] = useState(false);
  const fieldError = (name: string) => (error instanceof ApiError ? error.field(name) : "");
  return (
    <Dialog title={`New password for ${String(user.email)}`} onClose={onClose}>
      <form onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        setError("");
        try {
          await api("PATCH", `${BASE}/${enc(user.id)}`, { password, passwordConfirm: confirm });
          // A new password ends the account's tokens: sign in again with it.
          if (self) saveSession(await signIn(String(user.email), password));
          onDone(`The password of ${String(user.email)} was changed.`);
        } catch (err) {
          setError(err instanceof ApiError ? err : errorText(err));
          setBusy(false);
        }
      }}>
        <TextInput label="New password" type="password" autoComplete="new-password" required value={password}
                   onValue={setPassword} error={fieldError("password")} />
        <TextInput label="Repeat the password" type="password" autoComplete="new-password" required value={confirm}
                   onValue={setConfirm} error={fieldError("passwordConfirm")} />
        <Alert>{error instanceof ApiError ? error.message : error}</Alert>
        <div class="actions">
          <button type="submit" disabled={busy}>Change the password</button>
          <button type="button" class="ghost" onClick={onClose}>Cancel</button>
        </div>
      </form>
    </Dialog>
  );
}

export function Superusers({ session }: { session: Session }) {
  const [items, setItems] = useState<RecordData[] | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [createError, setCreateError] = useState<ApiError | string>("");
  const [busy, setBusy] = useState(false);
  const [changing, setChanging] = useState<RecordData | null>(null);
  const [deleting, setDeleting] = useState<RecordData | null>(null);

  const load = useCallback(async () => {
    try {
      const r = await api<ListReply<RecordData>>("GET", `${BASE}?sort=email&perPage=500`);
      setItems(r.items);
    } catch (err) {
      setError(errorText(err));
    }
  }, []);
  useEffect(() => { void load(); }, [load]);
  const fieldError = (name: string) => (createError instanceof ApiError ? createError.field(name) : "");

  return (
    <>
      <h1>Superusers</h1>
      <p>Superusers may use this console and every API route without rules.</p>
      <Alert>{error}</Alert>
      {notice && <Notice>{notice}</Notice>}
      {items && (
        <div class="table-wrap">
          <table>
            <caption class="sr-only">Superusers</caption>
            <thead><tr><th scope="col">E-mail</th><th scope="col">Created</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
            <tbody>
              {items.map((u) => (
                <tr key={u.id}>
                  <td>{String(u.email)}{u.id === session.record.id && <span class="tag">you</span>}</td>
                  <td>{formatTime(String(u.created ?? ""))}</td>
                  <td class="row-actions">
                    <button type="button" class="ghost" aria-label={`Change password of ${String(u.email)}`}
                            onClick={() => setChanging(u)}>Change password</button>
                    <button type="button" class="ghost danger-text" aria-label={`Delete ${String(u.email)}`}
                            onClick={() => setDeleting(u)}>Delete</button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      <section aria-labelledby="new-su">
        <h2 id="new-su">New superuser</h2>
        <form class="narrow" onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          setCreateError("");
          setNotice("");
          try {
            await api("POST", BASE, { email: email.trim(), password, passwordConfirm: confirm });
            setNotice(`${email.trim()} is a superuser now.`);
            setEmail("");
            setPassword("");
            setConfirm("");
            await load();
          } catch (err) {
            setCreateError(err instanceof ApiError ? err : errorText(err));
          }
          setBusy(false);
        }}>
          <TextInput label="E-mail" type="email" required value={email} onValue={setEmail} error={fieldError("email")} />
          <TextInput label="Password" type="password" autoComplete="new-password" required value={password}
                     onValue={setPassword} error={fieldError("password")} />
          <TextInput label="Repeat the password" type="password" autoComplete="new-password" required value={confirm}
                     onValue={setConfirm} error={fieldError("passwordConfirm")} />
          <Alert>{createError instanceof ApiError ? createError.message : createError}</Alert>
          <button type="submit" disabled={busy}>Add superuser</button>
        </form>
      </section>

      {changing && (
        <PasswordDialog user={changing} self={changing.id === session.record.id} onClose={() => setChanging(null)}
                        onDone={(text) => { setChanging(null); setNotice(text); }} />
      )}
      {deleting && (
        <Confirm title="Delete the superuser" action="Delete"
                 text={deleting.id === session.record.id
                   ? `Delete your own account ${String(deleting.email)}? You will be signed out.`
                   : `Delete the superuser ${String(deleting.email)}?`}
                 onClose={() => setDeleting(null)}
                 onConfirm={async () => {
                   await api("DELETE", `${BASE}/${enc(deleting.id)}`);
                   if (deleting.id === session.record.id) clearSession();
                   else await load();
                 }} />
      )}
    </>
  );
}
