/// Characters with the Unicode White_Space property. JavaScript's own `trim` differs: it also
/// strips U+FEFF, which is not white space, and keeps U+0085, which is.
const whiteSpace =
  "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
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

/// The no-break space that keeps a number on the same line as its unit.
export const noBreakSpace = "\u00A0";

const sizeUnits = ["ko", "Mo", "Go", "To"] as const;

/// A size in bytes as the Mac's Finder writes it, in powers of 1 000 and the French way: "8 Mo",
/// "412 Mo", "1,6 Go". Three figures at most, one decimal below 10, none that is zero.
export function frenchSize(bytes: number): string {
  if (bytes < 1000) {
    return `${frenchNumber(bytes)}${noBreakSpace}${bytes === 1 ? "octet" : "octets"}`;
  }
  let scaled = bytes;
  let unit = 0;
  for (;;) {
    scaled /= 1000;
    // Rounded first, so that 999 999 bytes read "1 Mo" rather than "1 000 ko".
    const rounded = scaled < 10 ? Math.round(scaled * 10) / 10 : Math.round(scaled);
    if (rounded < 1000 || unit === sizeUnits.length - 1) {
      const written = Number.isInteger(rounded)
        ? frenchNumber(rounded)
        : String(rounded).replace(".", ",");
      return `${written}${noBreakSpace}${sizeUnits[unit]}`;
    }
    unit += 1;
  }
}
