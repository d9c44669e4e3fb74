// Backups of the data directory: the schedule, a backup now, downloads and deletion.
import { useCallback, useEffect, useState } from "preact/hooks";
import { api, ApiError, download, enc, errorText, fileToken, query } from "../api";
import { Alert, Confirm, Notice, TextInput, formatBytes, formatTime } from "../components/ui";
import { Link } from "../router";

interface BackupFile {
  name: string;
  size: number;
  modified: string;
}

interface Schedule {
  cron: string;
  maxKeep: number;
  next: string;
  s3: boolean;
  running: boolean;
}

export function Backups() {
  const [files, setFiles] = useState<BackupFile[] | null>(null);
  const [schedule, setSchedule] = useState<Schedule | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [name, setName] = useState("");
  const [createError, setCreateError] = useState<ApiError | string>("");
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState<BackupFile | null>(null);

  const load = useCallback(async () => {
    try {
      const [list, sched] = await Promise.all([
        api<BackupFile[]>("GET", "/api/backups"),
        api<Schedule>("GET", "/api/backups/schedule"),
      ]);
      setFiles(list);
      setSchedule(sched);
    } catch (err) {
      setError(errorText(err));
    }
  }, []);
  useEffect(() => { void load(); }, [load]);

  return (
    <>
      <h1>Backups</h1>
      <p>A backup holds a consistent copy of the databases and the stored files of the data directory.</p>
      <Alert>{error}</Alert>
      {notice && <Notice>{notice}</Notice>}

      {schedule && (
        <section class="card" aria-labelledby="sched-h">
          <h2 id="sched-h">Schedule</h2>
          {schedule.cron ? (
            <dl class="facts">
              <div><dt>Expression</dt><dd><code>{schedule.cron}</code></dd></div>
              <div><dt>Next backup</dt><dd data-next={schedule.next}>{schedule.next ? formatTime(schedule.next) : "none within a hundred years"}</dd></div>
              <div><dt>Kept</dt><dd>{schedule.maxKeep} (the oldest are deleted)</dd></div>
              <div><dt>Stored</dt><dd>{schedule.s3 ? "in the S3 bucket of the backup settings" : "in the data directory"}</dd></div>
              {schedule.running && <div><dt>Now</dt><dd>a scheduled backup is running</dd></div>}
            </dl>
          ) : (
            <p>No backups are scheduled. <Link href="/settings#set-backups">Set a schedule</Link>.</p>
          )}
        </section>
      )}

      <section class="card" aria-labelledby="now-h">
        <h2 id="now-h">Back up now</h2>
        <form class="narrow" onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          setCreateError("");
          setNotice("");
          try {
            const made = await api<BackupFile>("POST", "/api/backups", name.trim() ? { name: name.trim() } : {});
            setNotice(`Backup ${made.name} was created.`);
            setName("");
            await load();
          } catch (err) {
            setCreateError(err instanceof ApiError ? err : errorText(err));
          }
          setBusy(false);
        }}>
          <TextInput label="Archive name" value={name} onValue={setName} class="mono"
                     error={createError instanceof ApiError ? createError.field("name") : ""}
                     hint="Optional, ending in .zip; empty: named by the time" />
          <Alert>{createError instanceof ApiError ? createError.message : createError}</Alert>
          <button type="submit" disabled={busy}>{busy ? "Creating the backup…" : "Create backup"}</button>
        </form>
      </section>

      <section aria-labelledby="list-h">
        <h2 id="list-h">Archives</h2>
        {files && files.length === 0 && <p class="muted">There are no backups in the data directory.</p>}
        {files && files.length > 0 && (
          <div class="table-wrap">
            <table>
              <caption class="sr-only">Backup archives</caption>
              <thead><tr><th scope="col">Name</th><th scope="col">Size</th><th scope="col">Made</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
              <tbody>
                {files.map((f) => (
                  <tr key={f.name} data-backup={f.name}>
                    <td class="mono">{f.name}</td>
                    <td>{formatBytes(f.size)}</td>
                    <td>{formatTime(f.modified)}</td>
                    <td class="row-actions">
                      <button type="button" class="ghost" aria-label={`Download ${f.name}`} onClick={async () => {
                        try {
                          const token = await fileToken();
                          download(`/api/backups/${enc(f.name)}${query({ token })}`, f.name);
                        } catch (err) {
                          setError(errorText(err));
                        }
                      }}>Download</button>
                      <button type="button" class="ghost danger-text" aria-label={`Delete ${f.name}`}
                              onClick={() => setDeleting(f)}>Delete</button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>

      {deleting && (
        <Confirm title="Delete the backup" action="Delete" text={`Delete the archive ${deleting.name}? It cannot be restored.`}
                 onClose={() => setDeleting(null)}
                 onConfirm={async () => {
                   await api("DELETE", `/api/backups/${enc(deleting.name)}`);
                   await load();
                 }} />
      )}
    </>
  );
}
