// Rules shared by the dashboard and the history tab.

// The cleaned text when there is one, else what the recogniser heard.
export function shownText(entry) {
  return entry.cleaned_text ? entry.cleaned_text : entry.raw_text;
}

// The raw text is worth showing only beside a cleaned text that differs from it.
export function hasRawBlock(entry) {
  return !!entry.cleaned_text && entry.cleaned_text !== entry.raw_text;
}

// One decimal, halves upwards: 3.25 -> "3.3s", 12 -> "12.0s". The stored value is a 32-bit
// float (3.25 exactly, but 0.15 as 0.1500000059...), so round on the decimal text, not on the
// binary value, which would turn 1.005-like halves down.
export function formatSeconds(secs) {
  const tenths = Math.floor(Number((secs * 10).toPrecision(12)) + 0.5);
  return `${(tenths / 10).toFixed(1)}s`;
}
