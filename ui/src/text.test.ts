import { describe, expect, it } from "vitest";
import { firstCharacter, frenchNumber, frenchSize, isBlank, trimWhiteSpace } from "./text";

describe("trimWhiteSpace", () => {
  it.each([
    ["ordinary spaces and tabs", " \t Ana \n", "Ana"],
    ["next line (U+0085), which JavaScript's trim keeps", "\u0085Ana\u0085", "Ana"],
    ["no-break, ideographic and narrow spaces", "\u00a0\u3000Ana\u202f\u205f", "Ana"],
    ["line and paragraph separators", "\u2028Ana\u2029", "Ana"],
    ["the en quad to hair space range", "\u2000\u200aAna\u2005", "Ana"],
    ["white space inside is kept", "  Ana  Lopes ", "Ana  Lopes"],
  ])("removes %s", (_case, text, expected) => {
    expect(trimWhiteSpace(text)).toBe(expected);
  });

  it.each([
    ["the byte order mark (U+FEFF), which JavaScript's trim removes", "\ufeffAna\ufeff"],
    ["the zero width space (U+200B)", "\u200bAna\u200b"],
  ])("keeps %s", (_case, text) => {
    expect(trimWhiteSpace(text)).toBe(text);
  });
});

describe("isBlank", () => {
  it.each([
    ["", true],
    [" \u3000\u0085\u00a0", true],
    ["\ufeff", false],
    [" a ", false],
  ])("%j → %s", (text, expected) => {
    expect(isBlank(text)).toBe(expected);
  });
});

describe("firstCharacter", () => {
  it.each([
    ["", ""],
    ["éric", "é"],
    ["𝒜lice", "𝒜"],
    ["😀 fête", "😀"],
  ])("%j → %j", (text, expected) => {
    expect(firstCharacter(text)).toBe(expected);
  });
});

describe("frenchNumber", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1\u202F000"],
    [12000, "12\u202F000"],
    [1234567, "1\u202F234\u202F567"],
  ])("writes %i as %j", (count, expected) => {
    expect(frenchNumber(count)).toBe(expected);
  });
});

describe("frenchSize", () => {
  it.each([
    [0, "0\u00A0octets"],
    [1, "1\u00A0octet"],
    [999, "999\u00A0octets"],
    [1_000, "1\u00A0ko"],
    [8_000_000, "8\u00A0Mo"],
    [8_040_000, "8\u00A0Mo"],
    [9_960_000, "10\u00A0Mo"],
    [412_300_000, "412\u00A0Mo"],
    [999_600, "1\u00A0Mo"],
    [1_600_000_000, "1,6\u00A0Go"],
    [1_649_000_000, "1,6\u00A0Go"],
    [12_500_000_000, "13\u00A0Go"],
    [3_000_000_000_000_000, "3\u202F000\u00A0To"],
  ])("writes %i bytes as %j", (bytes, expected) => {
    expect(frenchSize(bytes)).toBe(expected);
  });
});
