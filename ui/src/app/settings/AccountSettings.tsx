// The account: its name, the user's own names and password, and the invitations sent.
import { useEffect, useState } from "preact/hooks";
import { auth, clearAuth, deleteRecord, errorText, listAll, updateRecord, type AuthState } from "../../api/client";
import type { AccountRecord, InviteRecord, UserRecord } from "../../api/types";
import { Field } from "../../components/Field";
import { Status, type StatusValue } from "../../components/Status";
import { FieldError, useSubmit } from "../../components/useSubmit";
import { formatDate } from "../../lib/format";
import { useAccount } from "./useAccount";

// The current password and the new one twice. A change ends every session of the user (their
// tokens stop working), so this one signs in again with the new password at once.
function PasswordForm({ user }: { user: AuthState }) {
  const [oldPassword, setOldPassword] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const form = useSubmit();
  return (
    <form class="card" aria-label="Change your password" onSubmit={(e) => {
      e.preventDefault();
      void form.run(async () => {
        if (!oldPassword) throw new FieldError("oldPassword", "Type your current password.");
        if (!password) throw new FieldError("password", "Type the new password.");
        if (password !== confirm) throw new FieldError("passwordConfirm", "The two new passwords differ: type the same one twice.");
        await updateRecord<UserRecord>("users", user.record.id, { oldPassword, password, passwordConfirm: confirm });
        setOldPassword("");
        setPassword("");
        setConfirm("");
        try {
          await auth.signIn(user.record.email, password);
        } catch {
          clearAuth();
          window.location.assign("/login");
          return "Password changed. Sign in with the new password.";
        }
        return "Password changed. You are signed in with the new password; on your other devices, sign in again.";
      });
    }}>
      <h3>Password</h3>
      <Field label="Current password" name="oldPassword" type="password" value={oldPassword} onInput={setOldPassword}
        autoComplete="current-password" error={form.fieldErrors["oldPassword"]} />
      <Field label="New password" name="password" type="password" value={password} onInput={setPassword}
        autoComplete="new-password" error={form.fieldErrors["password"]} />
      <Field label="New password again" name="passwordConfirm" type="password" value={confirm} onInput={setConfirm}
        autoComplete="new-password" error={form.fieldErrors["passwordConfirm"]} />
      <button type="submit" disabled={form.busy}>Change password</button>
      <Status value={form.status} />
      <p class="muted">Forgot it? <a href="/forgot-password">Change your password by e-mail</a> instead.</p>
    </form>
  );
}

export function AccountSettings({ user }: { user: AuthState }) {
  const [account, setAccount] = useAccount(user.record.account);
  const [accountName, setAccountName] = useState("");
  const [first, setFirst] = useState(user.record.firstName ?? "");
  const [last, setLast] = useState(user.record.lastName ?? "");
  const [invites, setInvites] = useState<InviteRecord[]>([]);
  const [status, setStatus] = useState<StatusValue | null>(null);
  const accountForm = useSubmit();
  const userForm = useSubmit();

  useEffect(() => setAccountName(account?.name ?? ""), [account?.id]);
  const loadInvites = () => listAll<InviteRecord>("account_invites", { sort: "-created" }).then(setInvites, () => setInvites([]));
  useEffect(() => {
    void loadInvites();
  }, []);

  const owner = account && account.owner === user.record.id;
  return (
    <section aria-labelledby="account-title">
      <h2 id="account-title">Account</h2>
      <form class="card" aria-label="Your name" onSubmit={(e) => {
        e.preventDefault();
        void userForm.run(async () => {
          const body: Record<string, unknown> = {};
          if (first.trim()) body["firstName"] = first.trim();
          if (last.trim()) body["lastName"] = last.trim();
          await updateRecord<UserRecord>("users", user.record.id, body);
          return "Saved.";
        });
      }}>
        <p>Signed in as <strong>{user.record.email}</strong></p>
        <Field label="First name" name="firstName" value={first} onInput={setFirst} autoComplete="given-name" error={userForm.fieldErrors["firstName"]} />
        <Field label="Last name" name="lastName" value={last} onInput={setLast} autoComplete="family-name" error={userForm.fieldErrors["lastName"]} />
        <button type="submit" disabled={userForm.busy}>Save</button>
        <Status value={userForm.status} />
      </form>
      <PasswordForm user={user} />
      {account && (
        <form class="card" aria-label="Account name" onSubmit={(e) => {
          e.preventDefault();
          void accountForm.run(async () => {
            setAccount(await updateRecord<AccountRecord>("accounts", account.id, { name: accountName.trim() }));
            return "Account renamed.";
          });
        }}>
          <Field label="Account name" name="account_name" value={accountName} onInput={setAccountName} error={accountForm.fieldErrors["name"]} />
          {owner ? <button type="submit" disabled={accountForm.busy}>Rename account</button>
            : <p class="muted">Only the account's owner can rename it.</p>}
          <Status value={accountForm.status} />
        </form>
      )}
      <h3>Invitations</h3>
      <p class="muted">Invitations are sent by the administrator; the ones you sent are listed here.</p>
      <Status value={status} />
      {invites.length === 0 ? <p class="muted">No invitations.</p> : (
        <table class="docs">
          <caption class="visually-hidden">Invitations</caption>
          <thead><tr><th scope="col">E-mail</th><th scope="col">Status</th><th scope="col">Expires</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr></thead>
          <tbody>
            {invites.map((i) => (
              <tr key={i.id}>
                <td>{i.invited_email}</td>
                <td><span class="badge">{i.status}</span></td>
                <td class="muted">{formatDate(i.expires)}</td>
                <td>{i.status === "pending" && (
                  <button type="button" class="secondary" onClick={() => {
                    updateRecord("account_invites", i.id, { status: "revoked", revoked_at: new Date().toISOString() })
                      .then(() => loadInvites(), (err) => setStatus({ kind: "error", text: errorText(err) }));
                  }}>Revoke</button>)}
                  {i.status !== "pending" && (
                    <button type="button" class="secondary" onClick={() => {
                      deleteRecord("account_invites", i.id).then(() => loadInvites(), (err) => setStatus({ kind: "error", text: errorText(err) }));
                    }}>Remove</button>)}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
