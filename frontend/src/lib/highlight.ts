// Splits a text into plain and marked pieces by highlight ranges counted in
// UTF-16 code units. Ranges are clamped to the text, sorted and merged; a
// boundary inside a surrogate pair moves outward so no emoji is cut in two.

export interface Piece {
  text: string;
  marked: boolean;
}

function isHigh(code: number) {
  return code >= 0xd800 && code <= 0xdbff;
}
function isLow(code: number) {
  return code >= 0xdc00 && code <= 0xdfff;
}
function insidePair(text: string, i: number) {
  return i > 0 && i < text.length && isLow(text.charCodeAt(i)) && isHigh(text.charCodeAt(i - 1));
}

export function splitHighlights(text: unknown, ranges: unknown): Piece[] {
  const s = typeof text === 'string' ? text : '';
  const spans: [number, number][] = [];
  for (const r of Array.isArray(ranges) ? ranges : []) {
    if (!r || !Number.isInteger(r.start) || !Number.isInteger(r.end)) continue;
    let start = Math.min(Math.max(r.start, 0), s.length);
    let end = Math.min(Math.max(r.end, 0), s.length);
    if (insidePair(s, start)) start -= 1;
    if (insidePair(s, end)) end += 1;
    if (end > start) spans.push([start, end]);
  }
  spans.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged: [number, number][] = [];
  for (const span of spans) {
    const last = merged[merged.length - 1];
    if (last && span[0] <= last[1]) last[1] = Math.max(last[1], span[1]);
    else merged.push(span);
  }
  const pieces: Piece[] = [];
  let at = 0;
  for (const [start, end] of merged) {
    if (start > at) pieces.push({ text: s.slice(at, start), marked: false });
    pieces.push({ text: s.slice(start, end), marked: true });
    at = end;
  }
  if (at < s.length || pieces.length === 0) pieces.push({ text: s.slice(at), marked: false });
  return pieces;
}
