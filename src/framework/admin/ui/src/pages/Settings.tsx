// The stored settings, one form per group, validated by the server; a test mail.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { api, ApiError, errorText } from "../api";
import { Alert, Checkbox, Notice, Select, TextArea, TextInput } from "../components/ui";

interface S3 {
  enabled: boolean;
  endpoint: string;
  bucket: string;
  region: string;
  accessKey: string;
  secret: string;
  forcePathStyle: boolean;
}

interface Rule {
  label: string;
  maxRequests: number;
  duration: number;
  audience: string;
}

interface SettingsDoc {
  meta: { appName: string; appURL: string; senderName: string; senderAddress: string };
  smtp: {
    enabled: boolean; host: string; port: number; username: string; password: string;
    authMethod: string; tls: boolean; localName: string;
  };
  s3: S3;
  backups: { cron: string; cronMaxKeep: number; s3: S3 };
  logs: { logAuthId: boolean; logIP: boolean; maxDays: number; minLevel: number };
  trustedProxy: { useLeftmostIP: boolean; headers: string[] };
  rateLimits: { enabled: boolean; rules: Rule[]; excluded: string[] };
}

type Group = keyof SettingsDoc;

const num = (v: string): number => (v.trim() === "" ? 0 : Number(v));
const lines = (v: string): string[] => v.split(/[\n,]/).map((s) => s.trim()).filter(Boolean);

// One group's form: edits a copy, saves it alone, shows the server's messages by field.
function useGroup<G extends Group>(doc: SettingsDoc, group: G, onSaved: (d: SettingsDoc) => void) {
  const [value, setValue] = useState<SettingsDoc[G]>(doc[group]);
  const [error, setError] = useState<ApiError | string>("");
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  // Another group's save leaves this form's unsaved edits alone.
  useEffect(() => setValue(doc[group]), [JSON.stringify(doc[group])]);
  const save = async (send: SettingsDoc[G] = value) => {
    setBusy(true);
    setError("");
    setSaved(false);
    try {
      const next = await api<SettingsDoc>("PATCH", "/api/settings", { [group]: send });
      onSaved(next);
      setSaved(true);
    } catch (err) {
      setError(err instanceof ApiError ? err : errorText(err));
    }
    setBusy(false);
  };
  const fieldError = (field: string, sub?: string) =>
    error instanceof ApiError ? error.field(field, sub ? `${group}.${sub}` : group) : "";
  const message = error instanceof ApiError ? error.message : error;
  return { value, setValue, save, busy, saved, message, fieldError };
}

function Section({ id, title, children, note }: { id: string; title: string; children: ComponentChildren; note?: string }) {
  return (
    <section class="card" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {note && <p class="muted">{note}</p>}
      {children}
    </section>
  );
}

function SaveRow({ busy, saved, message, label }: { busy: boolean; saved: boolean; message: string; label: string }) {
  return (
    <>
      <Alert>{message}</Alert>
      {saved && <Notice>{label} saved.</Notice>}
      <button type="submit" disabled={busy}>Save {label.toLowerCase()}</button>
    </>
  );
}

function S3Fields({ value, onChange, err, prefix }: {
  value: S3;
  onChange: (v: S3) => void;
  err: (field: string) => string;
  prefix: string;
}) {
  const set = <K extends keyof S3>(k: K) => (v: S3[K]) => onChange({ ...value, [k]: v });
  return (
    <>
      <Checkbox label={`${prefix}: use an S3 bucket`} checked={value.enabled} onChange={set("enabled")} error={err("enabled")} />
      <TextInput label={`${prefix} endpoint`} value={value.endpoint} onValue={set("endpoint")} error={err("endpoint")}
                 hint="For example https://s3.eu-central-1.amazonaws.com" />
      <TextInput label={`${prefix} bucket`} value={value.bucket} onValue={set("bucket")} error={err("bucket")} />
      <TextInput label={`${prefix} region`} value={value.region} onValue={set("region")} error={err("region")} />
      <TextInput label={`${prefix} access key`} value={value.accessKey} onValue={set("accessKey")} error={err("accessKey")}
                 autoComplete="off" />
      <TextInput label={`${prefix} secret`} type="password" value={value.secret} onValue={set("secret")} error={err("secret")}
                 autoComplete="new-password" hint="Shown masked; leave it as it is to keep the stored secret" />
      <Checkbox label={`${prefix}: force path-style addressing`} checked={value.forcePathStyle}
                onChange={set("forcePathStyle")} error={err("forcePathStyle")} />
    </>
  );
}

function Application({ doc, onSaved }: { doc: SettingsDoc; onSaved: (d: SettingsDoc) => void }) {
  const g = useGroup(doc, "meta", onSaved);
  const set = (k: keyof SettingsDoc["meta"]) => (v: string) => g.setValue({ ...g.value, [k]: v });
  return (
    <Section id="set-meta" title="Application">
      <form onSubmit={(e) => { e.preventDefault(); void g.save(); }}>
        <TextInput label="Application name" value={g.value.appName} onValue={set("appName")} error={g.fieldError("appName")} />
        <TextInput label="Application URL" value={g.value.appURL} onValue={set("appURL")} error={g.fieldError("appURL")} />
        <TextInput label="Sender name" value={g.value.senderName} onValue={set("senderName")} error={g.fieldError("senderName")} />
        <TextInput label="Sender address" value={g.value.senderAddress} onValue={set("senderAddress")}
                   error={g.fieldError("senderAddress")} />
        <SaveRow busy={g.busy} saved={g.saved} message={g.message} label="Application settings" />
      </form>
    </Section>
  );
}

function TestMail() {
  const [to, setTo] = useState("");
  const [error, setError] = useState<ApiError | string>("");
  const [sent, setSent] = useState("");
  const [busy, setBusy] = useState(false);
  return (
    <form class="sub" aria-label="Test mail" onSubmit={async (e) => {
      e.preventDefault();
      setBusy(true);
      setError("");
      setSent("");
      try {
        await api("POST", "/api/settings/test/email", { email: to.trim() });
        setSent(`A test mail went to ${to.trim()}.`);
      } catch (err) {
        setError(err instanceof ApiError ? err : errorText(err));
      }
      setBusy(false);
    }}>
      <h3>Test mail</h3>
      <TextInput label="Send a test mail to" type="email" value={to} onValue={setTo}
                 error={error instanceof ApiError ? error.field("email") : ""} />
      <Alert>{error instanceof ApiError ? error.message : error}</Alert>
      {sent && <Notice>{sent}</Notice>}
      <button type="submit" disabled={busy}>Send test mail</button>
    </form>
  );
}

function Mail({ doc, onSaved }: { doc: SettingsDoc; onSaved: (d: SettingsDoc) => void }) {
  const g = useGroup(doc, "smtp", onSaved);
  const v = g.value;
  const set = <K extends keyof SettingsDoc["smtp"]>(k: K) => (x: SettingsDoc["smtp"][K]) => g.setValue({ ...v, [k]: x });
  const [port, setPort] = useState(String(v.port));
  useEffect(() => setPort(String(v.port)), [v.port]);
  return (
    <Section id="set-smtp" title="Mail">
      <form onSubmit={(e) => { e.preventDefault(); void g.save({ ...v, port: num(port) }); }}>
        <Checkbox label="Send mail over SMTP" checked={v.enabled} onChange={set("enabled")} error={g.fieldError("enabled")} />
        <TextInput label="SMTP host" value={v.host} onValue={set("host")} error={g.fieldError("host")} />
        <TextInput label="SMTP port" type="number" value={port} onValue={setPort} error={g.fieldError("port")} />
        <TextInput label="SMTP username" value={v.username} onValue={set("username")} error={g.fieldError("username")}
                   autoComplete="off" />
        <TextInput label="SMTP password" type="password" value={v.password} onValue={set("password")}
                   error={g.fieldError("password")} autoComplete="new-password"
                   hint="Shown masked; leave it as it is to keep the stored password" />
        <Select label="Authentication" value={v.authMethod} onValue={set("authMethod")} error={g.fieldError("authMethod")}
                options={[{ value: "", label: "Chosen by the server" }, { value: "PLAIN", label: "PLAIN" }, { value: "LOGIN", label: "LOGIN" }]} />
        <Checkbox label="Implicit TLS (otherwise STARTTLS when offered)" checked={v.tls} onChange={set("tls")}
                  error={g.fieldError("tls")} />
        <TextInput label="Name sent in EHLO" value={v.localName} onValue={set("localName")} error={g.fieldError("localName")}
                   hint="Empty: localhost" />
        <SaveRow busy={g.busy} saved={g.saved} message={g.message} label="Mail settings" />
      </form>
      <TestMail />
    </Section>
  );
}

function Storage({ doc, onSaved }: { doc: SettingsDoc; onSaved: (d: SettingsDoc) => void }) {
  const g = useGroup(doc, "s3", onSaved);
  return (
    <Section id="set-s3" title="File storage" note="Record files are kept in the data directory unless a bucket is used.">
      <form onSubmit={(e) => { e.preventDefault(); void g.save(); }}>
        <S3Fields value={g.value} onChange={g.setValue} err={(f) => g.fieldError(f)} prefix="Files" />
        <SaveRow busy={g.busy} saved={g.saved} message={g.message} label="File storage settings" />
      </form>
    </Section>
  );
}

function BackupSettings({ doc, onSaved }: { doc: SettingsDoc; onSaved: (d: SettingsDoc) => void }) {
  const g = useGroup(doc, "backups", onSaved);
  const v = g.value;
  const [keep, setKeep] = useState(String(v.cronMaxKeep));
  useEffect(() => setKeep(String(v.cronMaxKeep)), [v.cronMaxKeep]);
  return (
    <Section id="set-backups" title="Backups">
      <form onSubmit={(e) => { e.preventDefault(); void g.save({ ...v, cronMaxKeep: num(keep) }); }}>
        <TextInput label="Schedule (cron expression)" value={v.cron} onValue={(x) => g.setValue({ ...v, cron: x })}
                   error={g.fieldError("cron")} class="mono" hint="For example 0 3 * * * for every night at three; empty: no scheduled backups" />
        <TextInput label="Scheduled backups kept" type="number" value={keep} onValue={setKeep} error={g.fieldError("cronMaxKeep")} />
        <S3Fields value={v.s3} onChange={(s3) => g.setValue({ ...v, s3 })} err={(f) => g.fieldError(f, "s3")} prefix="Backups" />
        <SaveRow busy={g.busy} saved={g.saved} message={g.message} label="Backup settings" />
      </form>
    </Section>
  );
}

function RateLimits({ doc, onSaved }: { doc: SettingsDoc; onSaved: (d: SettingsDoc) => void }) {
  const g = useGroup(doc, "rateLimits", onSaved);
  const v = g.value;
  const [excluded, setExcluded] = useState(v.excluded.join("\n"));
  useEffect(() => setExcluded(v.excluded.join("\n")), [v.excluded]);
  const setRule = (i: number, patch: Partial<Rule>) =>
    g.setValue({ ...v, rules: v.rules.map((r, j) => (j === i ? { ...r, ...patch } : r)) });
  return (
    <Section id="set-rates" title="Rate limits">
      <form onSubmit={(e) => { e.preventDefault(); void g.save({ ...v, excluded: lines(excluded) }); }}>
        <Checkbox label="Limit the request rate" checked={v.enabled} onChange={(x) => g.setValue({ ...v, enabled: x })}
                  error={g.fieldError("enabled")} />
        {v.rules.map((r, i) => (
          <fieldset key={i} class="rule-row">
            <legend>Rule {i + 1}</legend>
            <TextInput label={`Rule ${i + 1} label`} value={r.label} onValue={(x) => setRule(i, { label: x })}
                       error={g.fieldError(`rules.${i}.label`)} class="mono" hint="A tag, a path prefix or a method and a path" />
            <TextInput label={`Rule ${i + 1} requests`} type="number" value={String(r.maxRequests)}
                       onValue={(x) => setRule(i, { maxRequests: num(x) })} error={g.fieldError(`rules.${i}.maxRequests`)} />
            <TextInput label={`Rule ${i + 1} seconds`} type="number" value={String(r.duration)}
                       onValue={(x) => setRule(i, { duration: num(x) })} error={g.fieldError(`rules.${i}.duration`)} />
            <Select label={`Rule ${i + 1} applies to`} value={r.audience} onValue={(x) => setRule(i, { audience: x })}
                    error={g.fieldError(`rules.${i}.audience`)}
                    options={[{ value: "", label: "Everyone" }, { value: "@guest", label: "Guests" }, { value: "@auth", label: "Signed-in callers" }]} />
            <button type="button" class="ghost danger-text" onClick={() => g.setValue({ ...v, rules: v.rules.filter((_, j) => j !== i) })}>
              Remove rule {i + 1}
            </button>
          </fieldset>
        ))}
        <button type="button" class="ghost" onClick={() => g.setValue({ ...v, rules: [...v.rules, { label: "", maxRequests: 100, duration: 60, audience: "" }] })}>
          Add a rule
        </button>
        <TextArea label="Never limited (addresses or CIDR ranges, one per line)" value={excluded} onValue={setExcluded}
                  rows={3} mono error={v.excluded.map((_, i) => g.fieldError(`excluded.${i}`)).find(Boolean)} />
        <SaveRow busy={g.busy} saved={g.saved} message={g.message} label="Rate limits" />
      </form>
    </Section>
  );
}

function Proxy({ doc, onSaved }: { doc: SettingsDoc; onSaved: (d: SettingsDoc) => void }) {
  const g = useGroup(doc, "trustedProxy", onSaved);
  const v = g.value;
  const [headers, setHeaders] = useState(v.headers.join("\n"));
  useEffect(() => setHeaders(v.headers.join("\n")), [v.headers]);
  return (
    <Section id="set-proxy" title="Trusted proxy"
             note="Name the headers only when a proxy you run sets them: otherwise any client could choose its address.">
      <form onSubmit={(e) => { e.preventDefault(); void g.save({ ...v, headers: lines(headers) }); }}>
        <TextArea label="Client address headers (one per line)" value={headers} onValue={setHeaders} rows={3} mono
                  error={lines(headers).map((_, i) => g.fieldError(`headers.${i}`)).find(Boolean)}
                  hint="For example X-Forwarded-For or X-Real-IP" />
        <Checkbox label="Take the leftmost address of a list (otherwise the rightmost)" checked={v.useLeftmostIP}
                  onChange={(x) => g.setValue({ ...v, useLeftmostIP: x })} />
        <SaveRow busy={g.busy} saved={g.saved} message={g.message} label="Trusted proxy settings" />
      </form>
    </Section>
  );
}

const LEVELS = [
  { value: "-8", label: "Trace" }, { value: "-4", label: "Debug" }, { value: "0", label: "Info" },
  { value: "4", label: "Warning" }, { value: "8", label: "Error" },
];

function LogSettings({ doc, onSaved }: { doc: SettingsDoc; onSaved: (d: SettingsDoc) => void }) {
  const g = useGroup(doc, "logs", onSaved);
  const v = g.value;
  const [days, setDays] = useState(String(v.maxDays));
  useEffect(() => setDays(String(v.maxDays)), [v.maxDays]);
  const level = String(v.minLevel);
  const options = LEVELS.some((l) => l.value === level) ? LEVELS : [...LEVELS, { value: level, label: `Level ${level}` }];
  return (
    <Section id="set-logs" title="Logs">
      <form onSubmit={(e) => { e.preventDefault(); void g.save({ ...v, maxDays: num(days) }); }}>
        <TextInput label="Days an entry is kept" type="number" value={days} onValue={setDays} error={g.fieldError("maxDays")}
                   hint="0 keeps no entries" />
        <Select label="Lowest level stored" value={level} options={options}
                onValue={(x) => g.setValue({ ...v, minLevel: Number(x) })} error={g.fieldError("minLevel")} />
        <Checkbox label="Store the client address of requests" checked={v.logIP} onChange={(x) => g.setValue({ ...v, logIP: x })} />
        <Checkbox label="Store the signed-in record id of requests" checked={v.logAuthId}
                  onChange={(x) => g.setValue({ ...v, logAuthId: x })} />
        <SaveRow busy={g.busy} saved={g.saved} message={g.message} label="Log settings" />
      </form>
    </Section>
  );
}

export function Settings() {
  const [doc, setDoc] = useState<SettingsDoc | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api<SettingsDoc>("GET", "/api/settings").then(setDoc).catch((err) => setError(errorText(err)));
  }, []);
  return (
    <>
      <h1>Settings</h1>
      <nav aria-label="Settings groups" class="toc">
        <ul>
          {[["set-meta", "Application"], ["set-smtp", "Mail"], ["set-s3", "File storage"], ["set-backups", "Backups"],
            ["set-rates", "Rate limits"], ["set-proxy", "Trusted proxy"], ["set-logs", "Logs"]].map(([id, label]) => (
            <li key={id}><a href={`#${id}`}>{label}</a></li>
          ))}
        </ul>
      </nav>
      <Alert>{error}</Alert>
      {!doc && !error && <p role="status">Loading…</p>}
      {doc && (
        <div class="cards">
          <Application doc={doc} onSaved={setDoc} />
          <Mail doc={doc} onSaved={setDoc} />
          <Storage doc={doc} onSaved={setDoc} />
          <BackupSettings doc={doc} onSaved={setDoc} />
          <RateLimits doc={doc} onSaved={setDoc} />
          <Proxy doc={doc} onSaved={setDoc} />
          <LogSettings doc={doc} onSaved={setDoc} />
        </div>
      )}
    </>
  );
}
