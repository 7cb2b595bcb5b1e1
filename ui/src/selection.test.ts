import { describe, expect, it } from "vitest";
import type { ConversationSummary } from "./bridge";
import { listedConversations, matchingConversations } from "./search";
import {
  extendRange,
  keepListed,
  noSelection,
  selectAllShown,
  selectOnly,
  selectRange,
  toggleRow,
  type Selection,
} from "./selection";
import { createScreenStore, visibleConversations } from "./state";
import { createFakeBridge, createMemoryStorage } from "./testing/fakes";

const titles = ["Maman", "Léa", "Hugo", "Famille", "Marc", "Martine"];
const conversations: ConversationSummary[] = titles.map((title, index) => ({
  id: String(index + 1),
  title,
  is_group: false,
}));
const allShown = listedConversations(conversations);
const shownFor = (search: string) => matchingConversations(allShown, search);

const ids = (selection: Selection) => [...selection.ids].sort();

describe("the selection rules", () => {
  it.each<[string, (start: Selection) => Selection, string[]]>([
    ["a click selects one row", () => selectOnly("3"), ["3"]],
    ["a click after others keeps only the row clicked", () => selectOnly("5"), ["5"]],
    ["the add key adds a row", (start) => toggleRow(start, "4"), ["2", "4"]],
    ["the add key removes a selected row", (start) => toggleRow(start, "2"), []],
    [
      "Shift selects the range from the row clicked, downwards",
      (start) => selectRange(start, "5", allShown),
      ["2", "3", "4", "5"],
    ],
    [
      "Shift selects the range upwards too",
      () => selectRange(selectOnly("4"), "1", allShown),
      ["1", "2", "3", "4"],
    ],
    [
      "a second Shift range replaces the first",
      (start) => selectRange(selectRange(start, "6", allShown), "3", allShown),
      ["2", "3"],
    ],
    [
      "a Shift range adds to rows added one by one before it",
      (start) => selectRange(toggleRow(toggleRow(start, "6"), "3"), "4", allShown),
      ["2", "3", "4", "6"],
    ],
    [
      "Shift with no row clicked yet selects the row alone",
      () => selectRange(noSelection, "4", allShown),
      ["4"],
    ],
  ])("%s", (_case, press, expected) => {
    expect(ids(press(selectOnly("2")))).toEqual(expected);
  });

  it("takes a Shift range over the rows the search shows, leaving hidden ones between out", () => {
    // "mar" shows Marc and Martine only (and Maman is not among them).
    const shown = shownFor("mar");
    expect(shown.map((entry) => entry.conversation.title)).toEqual(["Marc", "Martine"]);
    const start = toggleRow(selectOnly("1"), "5");
    expect(ids(selectRange(start, "6", shown))).toEqual(["1", "5", "6"]);
  });

  it("adds every row the search shows on ⌘A, keeping rows it hides", () => {
    const all = selectAllShown(selectOnly("1"), shownFor("mar"));
    expect(ids(all)).toEqual(["1", "5", "6"]);
    expect(ids(selectAllShown(noSelection, allShown))).toEqual(["1", "2", "3", "4", "5", "6"]);
  });

  it("extends with Shift+arrows from the anchor, or from the row the focus leaves when none is shown", () => {
    const down = extendRange(selectOnly("2"), "2", "3", allShown);
    expect(ids(extendRange(down, "3", "4", allShown))).toEqual(["2", "3", "4"]);
    // Back up past the anchor: the range turns round it.
    expect(ids(extendRange(down, "2", "1", allShown))).toEqual(["1", "2"]);
    // The anchor (Maman) hidden by the search: the range starts at the focused row.
    expect(ids(extendRange(selectOnly("1"), "5", "6", shownFor("mar")))).toEqual(["1", "5", "6"]);
  });

  it("keeps through a new listing the rows it still lists, and the same selection when all are", () => {
    const several = selectRange(selectOnly("1"), "3", allShown);
    expect(keepListed(several, conversations)).toBe(several);
    const relisted = keepListed(
      several,
      conversations.filter((conversation) => conversation.id !== "2"),
    );
    expect(ids(relisted)).toEqual(["1", "3"]);
    expect(relisted.anchorId).toBe("1");
    expect(keepListed(several, []).anchorId).toBe("");
  });
});

async function loadedStore() {
  const bridge = createFakeBridge({ list_conversations: () => conversations });
  const store = createScreenStore(
    bridge,
    createMemoryStorage({ "marvek-export-path": "/Users/ana/Exports" }),
  );
  await store.loadConversations();
  return { bridge, store };
}

describe("the selection in the screen's store", () => {
  it("keeps one selected row as the single conversation, several without one", async () => {
    const { store } = await loadedStore();
    store.pressRow("2", "only", allShown);
    expect(store.getState().selectedId).toBe("2");
    expect([...store.getState().selectedIds]).toEqual(["2"]);
    store.pressRow("4", "range", allShown);
    expect(store.getState().selectedId).toBe("");
    expect([...store.getState().selectedIds].sort()).toEqual(["2", "3", "4"]);
    // Down to one row again: that conversation is shown, and Shift still reaches from row 2.
    store.pressRow("3", "toggle", allShown);
    store.pressRow("4", "toggle", allShown);
    expect(store.getState().selectedId).toBe("2");
    store.pressRow("2", "toggle", allShown);
    expect(store.getState().selectedIds.size).toBe(0);
  });

  it("keeps the selection through a search and a new listing where the ids stay", async () => {
    const { bridge, store } = await loadedStore();
    store.selectConversation("1");
    store.pressRow("3", "toggle", allShown);
    store.setSearchText("mar");
    store.selectAllShown(
      visibleConversations(store.getState()).map((conversation) => ({ conversation })),
    );
    expect([...store.getState().selectedIds].sort()).toEqual(["1", "3", "5", "6"]);
    store.setSearchText("");
    bridge.respond({
      list_conversations: () => conversations.filter((conversation) => conversation.id !== "6"),
    });
    await store.loadConversations();
    expect([...store.getState().selectedIds].sort()).toEqual(["1", "3", "5"]);
    // The listing does not ask to choose what is chosen already.
    expect(store.getState().statusText).toBe("");
  });

  it("makes a click on a row the selection again, as before", async () => {
    const { store } = await loadedStore();
    store.selectAllShown(allShown);
    store.selectConversation("4");
    expect(store.getState().selectedId).toBe("4");
    expect([...store.getState().selectedIds]).toEqual(["4"]);
  });
});
