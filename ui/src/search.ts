import type { ConversationSummary } from "./bridge";

/// One listed conversation with what the search and the row need, worked out once per listing
/// rather than at each keystroke or each drawing of the row.
export interface ListedConversation {
  conversation: ConversationSummary;
  /// The title, and the addresses of a merged conversation, folded as the search compares them
  /// (see `foldForSearch`), one per line so that a search never matches across two of them.
  foldedTitle: string;
  /// The digits of each number written in the title or the addresses, one number per
  /// space-separated word, so that a digit search never matches across two numbers.
  titleNumbers: string;
}

const combiningMarks = /\p{M}/gu;

/// Text as the search compares it: lower-cased with the user's locale rules, compatibility
/// characters spelled out (the "ﬁ" ligature as "fi") and accents dropped, so that "elodie",
/// "ELODIE" and "Élodie" are the same word.
export function foldForSearch(text: string): string {
  return text.toLocaleLowerCase().normalize("NFKD").replace(combiningMarks, "");
}

/// A run of a number as people write one: digits with spaces, dots, dashes or parentheses
/// between them, after an optional "+".
const numberInTitle = /\+?[\d(][\d\s.()-]*\d|\d/gu;
const nonDigits = /\D/gu;
const leadingZeros = /^0+/u;
const phoneQuery = /^\s*\+?[\d\s.()-]+$/u;

function titleNumbers(title: string): string {
  return (title.match(numberInTitle) ?? []).map((run) => run.replace(nonDigits, "")).join(" ");
}

const listings = new WeakMap<readonly ConversationSummary[], readonly ListedConversation[]>();

/// The search entries of a listing, built at its first use and kept for as long as the listing
/// itself is.
export function listedConversations(
  conversations: readonly ConversationSummary[],
): readonly ListedConversation[] {
  let listed = listings.get(conversations);
  if (listed === undefined) {
    listed = conversations.map((conversation) => {
      const texts = [conversation.title, ...(conversation.addresses ?? [])];
      return {
        conversation,
        foldedTitle: texts.map(foldForSearch).join("\n"),
        titleNumbers: texts.map(titleNumbers).join(" "),
      };
    });
    listings.set(conversations, listed);
  }
  return listed;
}

/// The digits a phone-number query stands for, without the leading zeros of a national or
/// international prefix ("06 12…", "0033 6 12…" and "+33 6 12…" all end in the same digits);
/// empty when the query is not written as a number.
export function phoneQueryDigits(searchText: string): string {
  if (!phoneQuery.test(searchText)) {
    return "";
  }
  return searchText.replace(nonDigits, "").replace(leadingZeros, "");
}

/// The entries, in their order, whose folded title contains the folded search text or, for a
/// query written as a phone number, whose title holds a number with the query's digits. The
/// search text is not trimmed; an empty one keeps every entry.
export function matchingConversations(
  listed: readonly ListedConversation[],
  searchText: string,
): readonly ListedConversation[] {
  if (searchText === "") {
    return listed;
  }
  const needle = foldForSearch(searchText);
  const digits = phoneQueryDigits(searchText);
  return listed.filter(
    (entry) =>
      entry.foldedTitle.includes(needle) || (digits !== "" && entry.titleNumbers.includes(digits)),
  );
}
