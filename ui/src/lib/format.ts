// Small display helpers.

export function formatBytes(n: number | undefined | null): string {
  const v = typeof n === "number" && Number.isFinite(n) ? n : 0;
  if (v < 1024) return `${v} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let x = v / 1024;
  let i = 0;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i++;
  }
  return `${x < 10 ? x.toFixed(1) : Math.round(x)} ${units[i]}`;
}

export function formatDate(text: string | undefined): string {
  if (!text) return "";
  const d = new Date(text.replace(" ", "T"));
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

// "search_tool" -> "Search tool"
export function toolTitle(name: string): string {
  const t = name.replace(/_/g, " ");
  return t.charAt(0).toUpperCase() + t.slice(1);
}
