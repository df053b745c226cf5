// Splits a text into plain and marked pieces by highlight ranges counted in
// UTF-16 code units. Ranges are clamped to the text, sorted and merged; a
// boundary inside a surrogate pair moves outward so no emoji is cut in two.

function isHigh(code) {
  return code >= 0xd800 && code <= 0xdbff;
}
function isLow(code) {
  return code >= 0xdc00 && code <= 0xdfff;
}

function snapStart(text, i) {
  return i > 0 && i < text.length && isLow(text.charCodeAt(i)) && isHigh(text.charCodeAt(i - 1)) ? i - 1 : i;
}
function snapEnd(text, i) {
  return i > 0 && i < text.length && isLow(text.charCodeAt(i)) && isHigh(text.charCodeAt(i - 1)) ? i + 1 : i;
}

export function splitHighlights(text, ranges) {
  const s = typeof text === 'string' ? text : '';
  const spans = [];
  for (const r of Array.isArray(ranges) ? ranges : []) {
    if (!r || !Number.isInteger(r.start) || !Number.isInteger(r.end)) continue;
    const start = snapStart(s, Math.min(Math.max(r.start, 0), s.length));
    const end = snapEnd(s, Math.min(Math.max(r.end, 0), s.length));
    if (end > start) spans.push([start, end]);
  }
  spans.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const span of spans) {
    const last = merged[merged.length - 1];
    if (last && span[0] <= last[1]) last[1] = Math.max(last[1], span[1]);
    else merged.push(span);
  }
  const pieces = [];
  let at = 0;
  for (const [start, end] of merged) {
    if (start > at) pieces.push({ text: s.slice(at, start), marked: false });
    pieces.push({ text: s.slice(start, end), marked: true });
    at = end;
  }
  if (at < s.length || pieces.length === 0) pieces.push({ text: s.slice(at), marked: false });
  return pieces;
}
