// The log store: entries filtered by level, time and text, one entry in full, and a chart of the
// requests and errors per hour.
import { useCallback, useEffect, useState } from "preact/hooks";
import { api, errorText, query, type ListReply } from "../api";
import { Alert, Dialog, Pager, Select, TextInput, formatTime } from "../components/ui";

interface Entry {
  id: number;
  created: string;
  level: number;
  message: string;
  data: Record<string, unknown>;
}

interface HourCount {
  hour: string;
  total: number;
  requests: number;
  errors: number;
}

const LEVEL_FILTER = [
  { value: "", label: "All levels" }, { value: "-4", label: "Debug and above" }, { value: "0", label: "Info and above" },
  { value: "4", label: "Warnings and above" }, { value: "8", label: "Errors and above" },
];

export function levelName(level: number): string {
  if (level >= 16) return "panic";
  if (level >= 12) return "fatal";
  if (level >= 8) return "error";
  if (level >= 4) return "warn";
  if (level >= 0) return "info";
  if (level >= -4) return "debug";
  return "trace";
}

// A datetime-local value (the browser's zone) as the stored UTC form.
function toStored(local: string): string {
  if (!local) return "";
  const d = new Date(local);
  return Number.isNaN(d.getTime()) ? "" : d.toISOString().replace("T", " ");
}

function hourKey(d: Date): string {
  return `${d.toISOString().slice(0, 13).replace("T", " ")}:00:00.000Z`;
}

// Every hour from `since` to now, those without entries at zero.
function fillHours(items: HourCount[], since: Date, until: Date): HourCount[] {
  const byHour = new Map(items.map((h) => [h.hour, h]));
  const out: HourCount[] = [];
  const t = new Date(since);
  t.setUTCMinutes(0, 0, 0);
  for (let i = 0; t <= until && i < 24 * 31; i++) {
    const key = hourKey(t);
    out.push(byHour.get(key) ?? { hour: key, total: 0, requests: 0, errors: 0 });
    t.setUTCHours(t.getUTCHours() + 1);
  }
  return out;
}

function Chart({ hours }: { hours: HourCount[] }) {
  const max = Math.max(1, ...hours.map((h) => Math.max(h.requests, h.errors)));
  const width = 720;
  const height = 160;
  const slot = width / Math.max(1, hours.length);
  const bar = Math.max(1, slot / 2 - 1);
  const requests = hours.reduce((n, h) => n + h.requests, 0);
  const errors = hours.reduce((n, h) => n + h.errors, 0);
  const summary = `${requests} requests and ${errors} errors in ${hours.length} hours`;
  return (
    <figure class="chart">
      <figcaption>
        Requests and errors per hour: <span data-chart-total={requests}>{summary}</span>
        <span class="legend"><span class="swatch req" aria-hidden="true" /> requests <span class="swatch err" aria-hidden="true" /> errors</span>
      </figcaption>
      <svg viewBox={`0 0 ${width} ${height + 20}`} role="img" aria-label={summary} preserveAspectRatio="none">
        {hours.map((h, i) => {
          const rh = (h.requests / max) * height;
          const eh = (h.errors / max) * height;
          const x = i * slot;
          return (
            <g key={h.hour}>
              <title>{`${formatTime(h.hour)}: ${h.requests} requests, ${h.errors} errors`}</title>
              <rect class="req" x={x} y={height - rh} width={bar} height={rh} />
              <rect class="err" x={x + bar + 1} y={height - eh} width={bar} height={eh} />
            </g>
          );
        })}
        <line x1="0" y1={height} x2={width} y2={height} class="axis" />
      </svg>
    </figure>
  );
}

function EntryDialog({ entry, onClose }: { entry: Entry; onClose: () => void }) {
  return (
    <Dialog title={entry.message || `Entry ${entry.id}`} onClose={onClose} wide>
      <dl class="record">
        <div><dt>Time</dt><dd>{formatTime(entry.created)} <span class="muted mono">({entry.created})</span></dd></div>
        <div><dt>Level</dt><dd>{levelName(entry.level)} ({entry.level})</dd></div>
        {Object.entries(entry.data).map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd class="mono">{typeof v === "string" ? v : <pre>{JSON.stringify(v, null, 2)}</pre>}</dd>
          </div>
        ))}
      </dl>
      <div class="actions"><button type="button" class="ghost" onClick={onClose}>Close</button></div>
    </Dialog>
  );
}

export function Logs() {
  const [level, setLevel] = useState("");
  const [since, setSince] = useState("");
  const [until, setUntil] = useState("");
  const [text, setText] = useState("");
  const [applied, setApplied] = useState({ level: "", since: "", until: "", text: "" });
  const [page, setPage] = useState(1);
  const [reply, setReply] = useState<ListReply<Entry> | null>(null);
  const [hours, setHours] = useState<HourCount[] | null>(null);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<Entry | null>(null);

  const load = useCallback(async () => {
    setError("");
    const f = applied;
    const chartSince = f.since || hourKey(new Date(Date.now() - 23 * 3600 * 1000));
    try {
      const [list, stats] = await Promise.all([
        api<ListReply<Entry>>("GET", `/api/logs${query({ ...f, page, perPage: 50 })}`),
        api<{ items: HourCount[] }>("GET", `/api/logs/stats${query({ ...f, since: chartSince })}`),
      ]);
      setReply(list);
      const end = f.until ? new Date(f.until.replace(" ", "T")) : new Date();
      setHours(fillHours(stats.items, new Date(chartSince.replace(" ", "T")), end));
    } catch (err) {
      setError(errorText(err));
    }
  }, [applied, page]);
  useEffect(() => { void load(); }, [load]);

  return (
    <>
      <h1>Logs</h1>
      {hours && <Chart hours={hours} />}
      <form class="toolbar" role="search" aria-label="Log entries" onSubmit={(e) => {
        e.preventDefault();
        setPage(1);
        setApplied({ level, since: toStored(since), until: toStored(until), text: text.trim() });
      }}>
        <Select label="Level" value={level} options={LEVEL_FILTER} onValue={setLevel} />
        <TextInput label="From" type="datetime-local" value={since} onValue={setSince} />
        <TextInput label="Until" type="datetime-local" value={until} onValue={setUntil} />
        <TextInput label="Text" type="search" value={text} onValue={setText} hint="In the message or any field" />
        <button type="submit">Apply</button>
        <button type="button" class="ghost" onClick={() => void load()}>Refresh</button>
      </form>
      <Alert>{error}</Alert>
      {reply && (
        <>
          <div class="table-wrap">
            <table class="logs">
              <caption class="sr-only">Log entries, newest first</caption>
              <thead><tr><th scope="col">Time</th><th scope="col">Level</th><th scope="col">Message</th><th scope="col">Status</th></tr></thead>
              <tbody>
                {reply.items.length === 0 && <tr><td colSpan={4} class="muted">No entries match.</td></tr>}
                {reply.items.map((e) => (
                  <tr key={e.id} data-log={e.id}>
                    <td class="nowrap">{formatTime(e.created)}</td>
                    <td><span class={`level l-${levelName(e.level)}`}>{levelName(e.level)}</span></td>
                    <td class="wrap">
                      <button type="button" class="link" onClick={() => setOpen(e)}>{e.message || "(no message)"}</button>
                    </td>
                    <td>{typeof e.data.status === "number" ? e.data.status : ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <Pager page={reply.page} totalPages={reply.totalPages} totalItems={reply.totalItems} onPage={setPage} />
        </>
      )}
      {open && <EntryDialog entry={open} onClose={() => setOpen(null)} />}
    </>
  );
}
