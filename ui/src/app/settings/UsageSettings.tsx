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

export function daysFrom(rows: UsageDailyRecord[]): Day[] {
  const days = rows.filter((r) => r.section === null || r.section === undefined)
    .map((r) => ({ date: r.usage_date, input: Number(r.total_input_tokens) || 0, output: Number(r.total_output_tokens) || 0,
      requests: Number(r.request_count) || 0 }));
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
  if (!days) return <Status value={status ?? { kind: "info", text: "Loading usage…" }} />;
  if (!days.length) return <p class="muted">No model calls yet.</p>;
  const max = Math.max(1, ...days.map((d) => d.input + d.output));
  const width = 640;
  const height = 200;
  const bar = width / days.length;
  return (
    <section aria-labelledby="usage-title">
      <h2 id="usage-title">Tokens by day</h2>
      <svg class="chart" viewBox={`0 0 ${width} ${height + 20}`} role="img" aria-labelledby="usage-chart-title">
        <title id="usage-chart-title">Input and output tokens per day over the last {days.length} days</title>
        {days.map((d, i) => {
          const hi = (d.input / max) * height;
          const ho = (d.output / max) * height;
          return (
            <g key={d.date}>
              <rect class="in" x={i * bar + 2} y={height - hi} width={Math.max(1, bar - 4)} height={hi}>
                <title>{`${d.date}: ${d.input} input tokens`}</title>
              </rect>
              <rect class="out" x={i * bar + 2} y={height - hi - ho} width={Math.max(1, bar - 4)} height={ho}>
                <title>{`${d.date}: ${d.output} output tokens`}</title>
              </rect>
            </g>
          );
        })}
        <text x="0" y={height + 16} class="axis">{days[0]?.date}</text>
        <text x={width} y={height + 16} class="axis" text-anchor="end">{days[days.length - 1]?.date}</text>
      </svg>
      <p class="legend"><span class="key in" /> Input tokens <span class="key out" /> Output tokens</p>
      <table class="docs">
        <caption class="visually-hidden">Usage by day</caption>
        <thead><tr><th scope="col">Day</th><th scope="col">Input tokens</th><th scope="col">Output tokens</th><th scope="col">Requests</th></tr></thead>
        <tbody>{[...days].reverse().map((d) => <tr key={d.date}><td>{d.date}</td><td>{d.input}</td><td>{d.output}</td><td>{d.requests}</td></tr>)}</tbody>
      </table>
    </section>
  );
}
