import { describe, expect, it } from "vitest";
import type { ConversationSummary } from "./bridge";
import { listedConversations, matchingConversations, phoneQueryDigits } from "./search";

const elodie: ConversationSummary = { id: "1", title: "Élodie.Dupont@example.fr", is_group: false };
const phone: ConversationSummary = { id: "2", title: "+33612345678", is_group: false };
const written: ConversationSummary = { id: "3", title: "06 12 34 56 79", is_group: false };
const group: ConversationSummary = {
  id: "4",
  title: "+33 6 11 11 11 11, +33 7 22 22 22 22",
  is_group: true,
};
const ligature: ConversationSummary = { id: "5", title: "Oﬃce Martin", is_group: true };
const year: ConversationSummary = { id: "6", title: "Promo 2019", is_group: true };
const person: ConversationSummary = {
  id: "9,7",
  title: "Marie Petit",
  is_group: false,
  addresses: ["+33 7 44 55 66 77", "Marie.Petit@example.fr"],
};
const conversations = [elodie, phone, written, group, ligature, year, person];

function titlesFound(searchText: string): string[] {
  return matchingConversations(listedConversations(conversations), searchText).map(
    (entry) => entry.conversation.title,
  );
}

describe("matchingConversations", () => {
  it.each([
    ["an empty search keeps every entry in order", "", conversations],
    ["lower case without accent", "elodie", [elodie]],
    ["upper case without accent", "ELODIE", [elodie]],
    ["with the accent", "Élodie", [elodie]],
    ["an accent the title lacks", "dupónt", [elodie]],
    ["a ligature spelled out", "office", [ligature]],
    ["a leading space the title lacks", " elodie", []],
    ["a national number with spaces", "06 12 34 56 78", [phone]],
    ["a national number without spaces", "0612345678", [phone]],
    ["an international number with spaces", "+33 6 12 34 56 78", [phone]],
    ["an international number with the 00 prefix, dots and dashes", "0033.6-12-34-56-78", [phone]],
    ["a number in parentheses, in two titles", "(06) 12 34", [phone, written]],
    ["the end of a number", "56 78", [phone]],
    ["a number written with spaces in the title, found as typed", "06 12 34 56 79", [written]],
    ["a number written with spaces in the title, found by its digits", "0612345679", [written]],
    ["one number of a group title", "07 22 22", [group]],
    ["digits that only run across two numbers of a group", "1111 33", []],
    ["digits of a title that is not a phone number", "2019", [year]],
    ["letters and digits are searched as text only", "promo 2019", [year]],
    ["no title matches", "zoé", []],
    ["a merged conversation by its title", "marie", [person]],
    ["a merged conversation by its number", "07 44 55 66", [person]],
    ["a merged conversation by its e-mail address", "petit@example", [person]],
    ["text running across the title and an address", "petit+33", []],
  ])("%s", (_case, searchText, expected) => {
    expect(titlesFound(searchText)).toEqual(expected.map((conversation) => conversation.title));
  });

  it("works the titles out once per listing", () => {
    expect(listedConversations(conversations)).toBe(listedConversations(conversations));
    expect(listedConversations([...conversations])).not.toBe(listedConversations(conversations));
  });
});

describe("phoneQueryDigits", () => {
  it.each([
    ["+33 6 12 34 56 78", "33612345678"],
    ["06.12.34", "61234"],
    [" 06 12", "612"],
    ["000", ""],
    ["06 12 ab", ""],
    ["+", ""],
    ["3+3", ""],
  ])("%j → %j", (query, digits) => {
    expect(phoneQueryDigits(query)).toBe(digits);
  });
});

describe("a search by number once names are shown", () => {
  // Titles named after contacts and a named group: only their addresses hold the numbers.
  const camille: ConversationSummary = {
    id: "1",
    title: "Camille Roux",
    is_group: false,
    addresses: ["+33777889900"],
  };
  const famille: ConversationSummary = {
    id: "2",
    title: "Famille",
    is_group: true,
    addresses: ["+33612345678", "hugo@example.fr"],
  };
  const named = [camille, famille];
  const found = (searchText: string) =>
    matchingConversations(listedConversations(named), searchText).map(
      (entry) => entry.conversation.title,
    );

  it.each([
    ["a contact's national number", "07 77 88 99 00", ["Camille Roux"]],
    ["the start of a group member's number", "06 12", ["Famille"]],
    ["a group member's address", "HUGO@", ["Famille"]],
    ["the title still", "roux", ["Camille Roux"]],
  ])("finds %s", (_case, searchText, titles) => {
    expect(found(searchText)).toEqual(titles);
  });
});
