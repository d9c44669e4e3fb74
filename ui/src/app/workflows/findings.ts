// Orders the validator's findings for reading: a typo deep in a step is reported once where it is
// and again by every list and mapping that holds it ("Item at position 0 does not match the
// schema", "Property Steps does not match the schema"). Those follow-on findings are folded
// behind the specific ones, and the most specific (deepest) finding comes first.

export interface Finding {
  path: string;
  message: string;
}

const FOLLOW_ON = /^(Property .+ does|Properties .+ do|Item at position \d+ does|Items at positions .+ do) not match the schema$/;

export function isFollowOn(f: Finding): boolean {
  return FOLLOW_ON.test(f.message.trim());
}

// The depth of a finding's place: "/Steps/0/Kind/enum" and "steps[0].kind" are both 3 deep (a
// schema keyword at the end of a pointer is not a place, but "items" and "properties" speak of
// the entries one level down).
export function depthOf(path: string): number {
  if (path.startsWith("/")) {
    const parts = path.split("/").filter(Boolean);
    const last = parts[parts.length - 1] ?? "";
    return Math.max(0, parts.length - (last === "items" || last === "properties" ? 0 : 1));
  }
  if (!path || path === "root") return 0;
  return path.split(/[.[\]]+/).filter(Boolean).length;
}

// The findings to show (most specific first, keeping the validator's order among equals) and the
// follow-on ones to fold. When every finding is a follow-on, the deepest one is shown.
export function orderFindings<T extends Finding>(findings: T[]): { shown: T[]; folded: T[] } {
  const ranked = findings.map((f, i) => ({ f, i, d: depthOf(f.path) }))
    .sort((a, b) => b.d - a.d || a.i - b.i);
  const shown = ranked.filter((r) => !isFollowOn(r.f));
  const folded = ranked.filter((r) => isFollowOn(r.f));
  if (shown.length === 0 && folded.length > 0) shown.push(folded.shift()!);
  return { shown: shown.map((r) => r.f), folded: folded.map((r) => r.f) };
}
