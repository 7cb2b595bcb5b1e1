/// Characters with the Unicode White_Space property. JavaScript's own `trim` differs: it also
/// strips U+FEFF, which is not white space, and keeps U+0085, which is.
const whiteSpace = "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const surroundingWhiteSpace = new RegExp(`^[${whiteSpace}]+|[${whiteSpace}]+$`, "gu");

/// Removes White_Space characters at both ends of `text`.
export function trimWhiteSpace(text: string): string {
  return text.replace(surroundingWhiteSpace, "");
}

/// True when nothing but White_Space is left in `text`.
export function isBlank(text: string): boolean {
  return trimWhiteSpace(text) === "";
}

/// The first character of `text` as a whole code point (an astral letter is not cut in half),
/// or the empty string.
export function firstCharacter(text: string): string {
  const codePoint = text.codePointAt(0);
  return codePoint === undefined ? "" : String.fromCodePoint(codePoint);
}

/// The narrow no-break space that French puts before ":", ";", "?" and "!" and between groups
/// of digits.
export const narrowNoBreakSpace = "\u202F";

/// A count written the French way, its digits grouped by three: "12 000". Grouped by hand
/// rather than by `toLocaleString`, whose separator depends on the web engine's own tables.
export function frenchNumber(count: number): string {
  return String(count).replace(/\B(?=(\d{3})+$)/gu, narrowNoBreakSpace);
}
