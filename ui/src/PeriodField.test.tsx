import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "./App";
import type { ConversationOverview, ConversationSummary, NativeCalls } from "./bridge";
import { frenchDate, frenchSize, overviewLines, periodArgument, typedDay } from "./overview";
import { createScreenStore } from "./state";
import {
  createFakeBridge,
  createMemoryStorage,
  deferred,
  type FakeResponders,
} from "./testing/fakes";
import { giveConversationListAHeight } from "./testing/layout";

const lea: ConversationSummary = { id: "7", title: "Léa", is_group: false };
const paul: ConversationSummary = { id: "8", title: "Paul", is_group: false };
const nnbsp = "\u202F";

const history: ConversationOverview = {
  messages: 4213,
  first: "2016-03-12T09:15:00",
  last: "2027-01-02T21:40:00",
  media: 318,
  mediaBytes: 1_234_000_000,
  missing: 12,
  unreadable: 0,
  lastExport: { at: "2027-01-03T10:00:00", through: "2027-01-02T21:40:00" },
};

describe("the overview's French", () => {
  it("writes the counts, days and sizes as the issue's sentences", () => {
    expect(overviewLines(history, "all")).toEqual([
      `4${nnbsp}213 messages, du 12 mars 2016 au 2 janvier 2027`,
      "318 médias sur ce Mac (1,2 Go) · 12 absents de ce Mac",
    ]);
    const one = {
      ...history,
      messages: 1,
      first: "2027-01-01T08:00:00",
      last: "2027-01-01T08:00:00",
    };
    expect(
      overviewLines({ ...one, media: 1, mediaBytes: 512, missing: 1, unreadable: 2 }, "all"),
    ).toEqual([
      "1 message, le 1er janvier 2027",
      "1 média sur ce Mac (512 octets) · 1 absent de ce Mac · 2 illisibles",
    ]);
    expect(overviewLines({ ...one, media: 0, missing: 0 }, "all")).toEqual([
      "1 message, le 1er janvier 2027",
    ]);
  });

  it("says that a period holds nothing in the period's own words, and the rebuilt database's notice", () => {
    const empty = {
      ...history,
      messages: 0,
      first: null,
      last: null,
      media: 0,
      mediaBytes: 0,
      missing: 0,
    };
    expect(overviewLines(empty, "days")).toEqual(["Aucun message dans la période choisie."]);
    expect(overviewLines(empty, "new")).toEqual([
      "Aucun nouveau message depuis le dernier export.",
    ]);
    const notice =
      "La base Messages a changé depuis le dernier export : la période part de la date du dernier message exporté.";
    expect(overviewLines({ ...empty, notice }, "new")).toEqual([
      "Aucun nouveau message depuis le dernier export.",
      notice,
    ]);
  });

  it.each([
    [0, "0 octet"],
    [999, "999 octets"],
    [1000, "1,0 Ko"],
    [340_000, "340 Ko"],
    [9_940_000, "9,9 Mo"],
    [12_300_000, "12 Mo"],
    [999_999_999, "1,0 Go"],
    [1_234_000_000, "1,2 Go"],
    [2_500_000_000_000, "2,5 To"],
  ])("writes %d bytes as %s", (bytes, text) => {
    expect(frenchSize(bytes)).toBe(text);
  });

  it("names the months and the first of the month", () => {
    expect(frenchDate("2026-08-01T00:00:00")).toBe("1er août 2026");
    expect(frenchDate("2026-12-25T23:59:59")).toBe("25 décembre 2026");
  });
});

describe("the typed days", () => {
  it.each([
    ["12/03/2016", "2016-03-12"],
    ["1/2/2027", "2027-02-01"],
    [" 29/02/2024 ", "2024-02-29"],
    ["", ""],
    ["29/02/2023", undefined],
    ["31/04/2026", undefined],
    ["2026-04-01", undefined],
    ["12/03/16", undefined],
  ])("reads %j as %j", (typed, day) => {
    expect(typedDay(typed)).toBe(day);
  });

  it("gives the period argument, absent for the whole history", () => {
    expect(periodArgument({ kind: "all" })).toEqual({});
    expect(periodArgument({ kind: "new" })).toEqual({ period: "new" });
    expect(periodArgument({ kind: "days", from: "12/03/2016", to: "" })).toEqual({
      period: { from: "2016-03-12" },
    });
    expect(periodArgument({ kind: "days", from: "", to: "2/1/2027" })).toEqual({
      period: { to: "2027-01-02" },
    });
    expect(periodArgument({ kind: "days", from: "12/13/2016", to: "" })).toBeUndefined();
  });
});

let restoreLayout: () => void;
beforeAll(() => {
  restoreLayout = giveConversationListAHeight();
});
afterAll(() => restoreLayout());
afterEach(cleanup);

async function renderScreen(responders: FakeResponders = {}) {
  const bridge = createFakeBridge({ list_conversations: () => [lea, paul], ...responders });
  const store = createScreenStore(
    bridge,
    createMemoryStorage({ "marvek-export-path": "/Users/lea/Exports" }),
  );
  const view = render(<App store={store} />);
  await store.loadConversations();
  return { bridge, store, root: view.container };
}

function describeCalls(bridge: ReturnType<typeof createFakeBridge>) {
  return bridge.calls
    .filter((call) => call.command === "describe_conversation")
    .map((call) => call.args as NativeCalls["describe_conversation"]["args"]);
}

function exportCalls(bridge: ReturnType<typeof createFakeBridge>) {
  return bridge.calls
    .filter((call) => call.command === "export_conversation")
    .map((call) => call.args as NativeCalls["export_conversation"]["args"]);
}

function overviewText(root: Element): string[] {
  return [...root.querySelectorAll(".detail-header .conversation-overview > div")].map(
    (line) => line.textContent ?? "",
  );
}

describe("the overview under the title", () => {
  it("says Calcul… while the native side counts, then what the ZIP would hold", async () => {
    const counting = deferred<ConversationOverview>();
    const { bridge, store, root } = await renderScreen({
      describe_conversation: () => counting.promise,
    });
    store.selectConversation("7");
    await waitFor(() => expect(overviewText(root)).toEqual(["Calcul…"]));
    expect(describeCalls(bridge)).toEqual([{ conversationId: "7", requestId: 1 }]);
    counting.resolve(history);
    await waitFor(() =>
      expect(overviewText(root)).toEqual([
        `4${nnbsp}213 messages, du 12 mars 2016 au 2 janvier 2027`,
        "318 médias sur ce Mac (1,2 Go) · 12 absents de ce Mac",
      ]),
    );
  });

  it("shows only the answer of the last request, whatever order the answers come in", async () => {
    const answers = new Map<number, ReturnType<typeof deferred<ConversationOverview>>>();
    const { bridge, store, root } = await renderScreen({
      describe_conversation: ({ requestId }) => {
        const answer = deferred<ConversationOverview>();
        answers.set(requestId, answer);
        return answer.promise;
      },
    });
    store.selectConversation("7");
    store.selectConversation("8");
    expect(describeCalls(bridge).map((args) => [args.conversationId, args.requestId])).toEqual([
      ["7", 1],
      ["8", 2],
    ]);
    answers.get(2)!.resolve({ ...history, messages: 2, media: 0, missing: 0, lastExport: null });
    await waitFor(() =>
      expect(overviewText(root)).toEqual(["2 messages, du 12 mars 2016 au 2 janvier 2027"]),
    );
    // Léa's answer, late, is not Paul's overview; nor is a superseded request's failure.
    answers.get(1)!.resolve(history);
    await Promise.resolve();
    expect(overviewText(root)).toEqual(["2 messages, du 12 mars 2016 au 2 janvier 2027"]);
    store.setPeriod({ kind: "days", from: "01/01/2027", to: "" });
    store.setPeriod({ kind: "all" });
    answers.get(3)!.reject("Aperçu remplacé par une demande plus récente.");
    answers.get(4)!.resolve({ ...history, messages: 3, media: 0, missing: 0 });
    await waitFor(() =>
      expect(overviewText(root)).toEqual(["3 messages, du 12 mars 2016 au 2 janvier 2027"]),
    );
  });
});

describe("the period choice", () => {
  it("offers since the last export, with its date, only once the conversation was exported", async () => {
    let exported = false;
    const { bridge, store } = await renderScreen({
      describe_conversation: () => (exported ? history : { ...history, lastExport: null }),
      export_conversation: () => {
        exported = true;
        return "/Users/lea/Exports/Parlivo — Léa.zip";
      },
    });
    store.selectConversation("7");
    const choice = (await screen.findByRole("combobox", { name: "Période" })) as HTMLSelectElement;
    const offered = () => [...choice.options].map((option) => option.textContent);
    await waitFor(() => expect(describeCalls(bridge)).toHaveLength(1));
    expect(choice.value).toBe("all");
    expect(offered()).toEqual(["Tout l’historique", "Choisir les dates…"]);

    await store.createArchive();
    // The export is remembered: the overview asked again tells its date.
    await waitFor(() =>
      expect(offered()).toEqual([
        "Tout l’historique",
        "Depuis le dernier export (le 3 janvier 2027)",
        "Choisir les dates…",
      ]),
    );
  });

  it("sends the chosen period with the export, and no period for the whole history", async () => {
    const { bridge, store } = await renderScreen({ describe_conversation: () => history });
    store.selectConversation("7");
    const choice = (await screen.findByRole("combobox", { name: "Période" })) as HTMLSelectElement;
    await waitFor(() => expect(choice.options).toHaveLength(3));
    await store.createArchive();
    expect(exportCalls(bridge).at(-1)).not.toHaveProperty("period");

    fireEvent.change(choice, { target: { value: "new" } });
    expect(describeCalls(bridge).at(-1)).toMatchObject({ conversationId: "7", period: "new" });
    await store.createArchive();
    expect(exportCalls(bridge).at(-1)).toMatchObject({ conversationId: "7", period: "new" });

    fireEvent.change(choice, { target: { value: "days" } });
    fireEvent.input(screen.getByRole("textbox", { name: "Du" }), {
      target: { value: "12/03/2016" },
    });
    fireEvent.input(screen.getByRole("textbox", { name: "Au" }), {
      target: { value: "31/12/2016" },
    });
    expect(describeCalls(bridge).at(-1)).toMatchObject({
      period: { from: "2016-03-12", to: "2016-12-31" },
    });
    await store.createArchive();
    expect(exportCalls(bridge).at(-1)).toMatchObject({
      period: { from: "2016-03-12", to: "2016-12-31" },
    });

    // A day that cannot be read is not sent: the status line says how to write it.
    const exports = exportCalls(bridge).length;
    fireEvent.input(screen.getByRole("textbox", { name: "Au" }), {
      target: { value: "31/02/2016" },
    });
    await store.createArchive();
    expect(exportCalls(bridge)).toHaveLength(exports);
    expect(store.getState().statusText).toBe("Écrivez les dates sous la forme jj/mm/aaaa.");

    // Another conversation starts from its whole history.
    store.selectConversation("8");
    await waitFor(() =>
      expect((screen.getByRole("combobox", { name: "Période" }) as HTMLSelectElement).value).toBe(
        "all",
      ),
    );
    expect(store.getState().period).toEqual({ kind: "all" });
  });
});
