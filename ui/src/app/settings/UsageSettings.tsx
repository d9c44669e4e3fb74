// Token usage by day (all sections together) as a bar chart with a table beside it.
import { useEffect, useState } from "preact/hooks";
import { errorText, listAll } from "../../api/client";
import type { UsageDailyRecord } from "../../api/types";
import { Status, type StatusValue } from "../../components/Status";

interface Day {
  date: string;
  input: number;
  output: number;
  requests: number;
}

// The daily view holds one row per section and day and one row of the day's totals whose
// section is empty (the record API sends it as "", not null). Calls recorded without a section
// also have an empty one, so a day's total is the larger of its largest unnamed row and the sum
// of its named sections: the totals row when it is there, never less than what the sections add.
export function daysFrom(rows: UsageDailyRecord[]): Day[] {
  const byDate = new Map<string, { named: Day; unnamed: Day }>();
  for (const r of rows) {
    if (!r.usage_date) continue;
    const zero = () => ({ date: r.usage_date, input: 0, output: 0, requests: 0 });
    const day = byDate.get(r.usage_date) ?? { named: zero(), unnamed: zero() };
    byDate.set(r.usage_date, day);
    const input = Number(r.total_input_tokens) || 0;
    const output = Number(r.total_output_tokens) || 0;
    const requests = Number(r.request_count) || 0;
    if (r.section) {
      day.named.input += input;
      day.named.output += output;
      day.named.requests += requests;
    } else if (requests > day.unnamed.requests || (requests === day.unnamed.requests && input + output > day.unnamed.input + day.unnamed.output)) {
      day.unnamed = { date: r.usage_date, input, output, requests };
    }
  }
  const days = [...byDate.values()].map(({ named, unnamed }) => (unnamed.requests >= named.requests ? unnamed : named));
  days.sort((a, b) => a.date.localeCompare(b.date));
  return days.slice(-30);
}

export function UsageSettings() {
  const [days, setDays] = useState<Day[] | null>(null);
  const [status, setStatus] = useState<StatusValue | null>(null);
  useEffect(() => {
    listAll<UsageDailyRecord>("llm_usage_daily", { sort: "usage_date" }).then((rows) => setDays(daysFrom(rows)),
      (err) => setStatus({ kind: "error", text: errorText(err) }));
  }, []);
  const head = <h2 id="usage-title">Model usage</h2>;
  if (!days) return <section aria-labelledby="usage-title">{head}<Status value={status ?? { kind: "info", text: "Loading usage…" }} /></section>;
  if (!days.length) return <section aria-labelledby="usage-title">{head}<p class="muted">No model calls yet.</p></section>;
  const max = Math.max(1, ...days.map((d) => d.input + d.output));
  const width = 640;
  const height = 200;
  // A bar per day, no wider than 48 units, so that a few days still read as bars.
  const bar = Math.min(48, width / days.length);
  const total = days.reduce((t, d) => ({ input: t.input + d.input, output: t.output + d.output, requests: t.requests + d.requests }),
    { input: 0, output: 0, requests: 0 });
  return (
    <section aria-labelledby="usage-title">
      {head}
      <p class="muted">{total.requests} model call{total.requests === 1 ? "" : "s"} over the last {days.length} day{days.length === 1 ? "" : "s"}: {total.input} input and {total.output} output tokens.</p>
      <h3>Tokens by day</h3>
      <svg class="chart" data-days={days.length} viewBox={`0 0 ${width} ${height + 20}`} role="img" aria-labelledby="usage-chart-title">
        <title id="usage-chart-title">Input and output tokens per day over the last {days.length} days</title>
        {days.map((d, i) => {
          const hi = (d.input / max) * height;
          const ho = (d.output / max) * height;
          return (
            <g key={d.date}>
              <rect class="in" data-tokens={d.input} x={i * bar + 2} y={height - hi} width={Math.max(1, bar - 4)} height={hi}>
                <title>{`${d.date}: ${d.input} input tokens`}</title>
              </rect>
              <rect class="out" data-tokens={d.output} x={i * bar + 2} y={height - hi - ho} width={Math.max(1, bar - 4)} height={ho}>
                <title>{`${d.date}: ${d.output} output tokens`}</title>
              </rect>
            </g>
          );
        })}
        <text x="0" y={height + 16} class="axis">{days[0]?.date}</text>
        {days.length > 1 && <text x={Math.max(days.length * bar, 240)} y={height + 16} class="axis" text-anchor="end">{days[days.length - 1]?.date}</text>}
        <text x={width - 4} y="14" class="axis" text-anchor="end">{`highest day: ${max} tokens`}</text>
      </svg>
      <p class="usage-legend"><span><span class="swatch in" />Input tokens</span> <span><span class="swatch out" />Output tokens</span></p>
      <table class="docs">
        <caption class="visually-hidden">Model usage by day</caption>
        <thead><tr><th scope="col">Day</th><th scope="col">Input tokens</th><th scope="col">Output tokens</th><th scope="col">Calls</th></tr></thead>
        <tbody>{[...days].reverse().map((d) => <tr key={d.date}><td class="usage-day">{d.date}</td><td>{d.input}</td><td>{d.output}</td><td>{d.requests}</td></tr>)}</tbody>
      </table>
    </section>
  );
}
