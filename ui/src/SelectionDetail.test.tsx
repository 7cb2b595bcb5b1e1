import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterAll, afterEach, beforeAll, describe, expect, it, onTestFinished, vi } from "vitest";
import { App } from "./App";
import type { ConversationSummary, NativeCalls, SelectionOverview } from "./bridge";
import { selectionOverviewDelay } from "./overview";
import { createScreenStore } from "./state";
import {
  createFakeBridge,
  createMemoryStorage,
  deferred,
  exportsMade,
  type FakeResponders,
} from "./testing/fakes";
import { giveConversationListAHeight } from "./testing/layout";

const listed: ConversationSummary[] = ["Maman", "Léa", "Hugo", "Marc", "Martine", "Famille"].map(
  (title, index) => ({
    id: `c${index + 1}`,
    title,
    is_group: false,
  }),
);
const zipOf = (title: string) => `/home/ana/Exports/Parlivo — ${title}.zip`;

let restoreLayout: () => void;
beforeAll(() => {
  restoreLayout = giveConversationListAHeight();
});
afterAll(() => restoreLayout());
afterEach(cleanup);

/// The system the page is told it runs on, for this test only.
function onPlatform(told: "linux" | "macos") {
  const page = globalThis as { parlivoPlatform?: string };
  if (told === "linux") {
    page.parlivoPlatform = "linux";
  }
  onTestFinished(() => void delete page.parlivoPlatform);
}

async function renderScreen(responders: FakeResponders = {}) {
  const bridge = createFakeBridge({
    list_conversations: () => listed,
    export_conversation: (args) => zipOf(args.conversationName),
    ...responders,
  });
  const store = createScreenStore(
    bridge,
    createMemoryStorage({ "marvek-export-path": "/home/ana/Exports" }),
  );
  bridge.events = store;
  const view = render(<App store={store} />);
  await store.loadConversations();
  return { bridge, store, root: view.container };
}

function row(title: string): HTMLElement {
  return screen.getByRole("option", { name: new RegExp(`^${title} ?,`, "u") });
}

/// A press with the mouse, as the button goes down; the click that follows a real press has a
/// count, by which the row knows the press was dealt with.
function press(
  title: string,
  keys: { shiftKey?: boolean; ctrlKey?: boolean; metaKey?: boolean } = {},
) {
  fireEvent.mouseDown(row(title), keys);
  fireEvent.click(row(title), { ...keys, detail: 1 });
}

/// The list's rows (the period's choices are options too).
function rows(): HTMLElement[] {
  return within(screen.getByRole("listbox", { name: "Conversations" })).getAllByRole("option");
}

function selectedTitles(): string[] {
  return rows()
    .filter((option) => option.getAttribute("aria-selected") === "true")
    .map((option) => option.querySelector("strong")!.textContent!);
}

function selectionLine(root: Element) {
  return root.querySelector(".selection-line")!.textContent;
}

function titlesIn(): string[] {
  return rows().map((option) => option.querySelector("strong")!.textContent!);
}

function search(text: string) {
  fireEvent.input(screen.getByRole("textbox", { name: "Rechercher une conversation" }), {
    target: { value: text },
  });
}

describe("selecting several rows with the mouse", () => {
  it("adds and removes rows with Ctrl on Linux, counting them under the list", async () => {
    onPlatform("linux");
    const { root } = await renderScreen();
    expect(screen.getByRole("listbox").getAttribute("aria-multiselectable")).toBe("true");
    press("Maman");
    expect(selectionLine(root)).toBe("");
    press("Hugo", { ctrlKey: true });
    press("Famille", { ctrlKey: true });
    expect(selectedTitles()).toEqual(["Maman", "Hugo", "Famille"]);
    expect(selectionLine(root)).toBe("3 conversations sélectionnées");
    press("Hugo", { ctrlKey: true });
    expect(selectedTitles()).toEqual(["Maman", "Famille"]);
    // ⌘ is not the add key off the Mac.
    press("Léa", { metaKey: true });
    expect(selectedTitles()).toEqual(["Léa"]);
  });

  it("adds rows with ⌘ on the Mac, where Ctrl-click is the secondary click", async () => {
    onPlatform("macos");
    await renderScreen();
    press("Maman");
    press("Léa", { metaKey: true });
    expect(selectedTitles()).toEqual(["Maman", "Léa"]);
    press("Hugo", { ctrlKey: true });
    expect(selectedTitles()).toEqual(["Hugo"]);
  });

  it("selects a range with Shift over the rows the search shows, and keeps it through the search", async () => {
    onPlatform("linux");
    const { root } = await renderScreen();
    press("Maman");
    search("mar");
    press("Marc", { ctrlKey: true });
    press("Martine", { shiftKey: true });
    expect(selectedTitles()).toEqual(["Marc", "Martine"]);
    // Maman, hidden by the search, is still selected and counted.
    expect(selectionLine(root)).toBe("3 conversations sélectionnées");
    search("");
    await waitFor(() => expect(selectedTitles()).toEqual(["Maman", "Marc", "Martine"]));
    press("Léa", { shiftKey: true });
    // The new range reaches from Marc, the row last clicked, replacing Marc to Martine.
    expect(selectedTitles()).toEqual(["Maman", "Léa", "Hugo", "Marc"]);
  });
});

describe("selecting several rows with the keyboard", () => {
  it("selects every row the search shows on Ctrl+A in the list, extends with Shift+arrows", async () => {
    onPlatform("linux");
    const { root } = await renderScreen();
    row("Maman").focus();
    fireEvent.keyDown(row("Maman"), { key: "Enter" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown", shiftKey: true });
    await waitFor(() => expect(document.activeElement).toBe(row("Léa")));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown", shiftKey: true });
    await waitFor(() => expect(selectedTitles()).toEqual(["Maman", "Léa", "Hugo"]));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement).toBe(row("Martine")));
    fireEvent.keyDown(document.activeElement!, { key: " " });
    expect(selectedTitles()).toEqual(["Maman", "Léa", "Hugo", "Martine"]);

    search("mar");
    row("Marc").focus();
    fireEvent.keyDown(row("Marc"), { key: "a", ctrlKey: true });
    expect(selectedTitles()).toEqual(["Marc", "Martine"]);
    expect(selectionLine(root)).toBe("5 conversations sélectionnées");
  });
});

describe("the detail pane for several", () => {
  it("names the first few, makes one ZIP each with one progress over all, sums up and reveals them", async () => {
    onPlatform("linux");
    const answers = listed.map(() => deferred<string>());
    let asked = 0;
    const { bridge, store, root } = await renderScreen({
      export_conversation: () => answers[asked++]!.promise,
    });
    press("Maman");
    press("Martine", { shiftKey: true });
    const pane = root.querySelector(".detail-pane")!;
    expect(pane.querySelector("h2")!.textContent).toBe("5 conversations sélectionnées");
    expect(pane.querySelector(".selected-names")!.textContent).toBe("Maman, Léa, Hugo et 2 autres");
    expect(screen.getByRole("textbox", { name: "Votre nom dans le ZIP" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Créer 5 ZIP" }));
    store.showExportProgress({ phase: "writing", done: 1, total: 2 });
    await screen.findByText("Conversation 1 sur 5 · Maman · Écriture de l’archive…");
    // The rows tell which ZIP is being made and which are still to come.
    const marks = () =>
      titlesIn().map((title) => row(title).querySelector(".row-export")?.textContent ?? "");
    expect(marks()).toEqual([
      ", ZIP en cours",
      ", En attente",
      ", En attente",
      ", En attente",
      ", En attente",
      "",
    ]);
    const bar = screen.getByRole("progressbar", {
      name: "Progression de la création des ZIP",
    }) as HTMLProgressElement;
    expect(bar.max).toBe(5);
    answers[0]!.resolve(zipOf("Maman"));
    await screen.findByText("Conversation 2 sur 5 · Léa · Lecture de la conversation…");
    answers[1]!.resolve(zipOf("Léa"));
    answers[2]!.reject("Cette conversation ne contient aucun message ou média exportable.");
    answers[3]!.resolve(zipOf("Marc"));
    answers[4]!.resolve(zipOf("Martine"));
    await screen.findByText(/^4 ZIP créés\. 1 conversation n’avait rien à exporter\. « Hugo »/u);
    expect(marks()).toEqual(["", "", "", "", "", ""]);
    expect(screen.queryByRole("button", { name: "Annuler" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Afficher dans le dossier" }));
    expect(bridge.calls.at(-1)).toEqual({
      command: "opener:reveal_item_in_dir",
      args: { paths: [zipOf("Maman"), zipOf("Léa"), zipOf("Marc"), zipOf("Martine")] },
    });
    // Another selection: those ZIPs are no longer offered under it.
    press("Famille", { ctrlKey: true });
    expect(screen.queryByRole("button", { name: "Afficher dans le dossier" })).toBeNull();
  });

  it("stops the rest on Annuler", async () => {
    const running = deferred<string>();
    const { bridge } = await renderScreen({
      export_conversation: (args) =>
        args.conversationName === "Léa" ? running.promise : zipOf(args.conversationName),
      cancel_export: () => {
        running.reject("Création annulée.");
        return null;
      },
    });
    press("Maman");
    press("Hugo", { shiftKey: true });
    fireEvent.click(screen.getByRole("button", { name: "Créer 3 ZIP" }));
    fireEvent.click(await screen.findByRole("button", { name: "Annuler" }));
    await screen.findByText("Création annulée. 1 ZIP créé.");
    expect(exportsMade(bridge)).toHaveLength(2);
  });
});

describe("the overview and period of several", () => {
  const together: SelectionOverview = {
    messages: 5120,
    first: "2016-03-12T09:15:00",
    last: "2027-01-02T21:40:00",
    media: 320,
    mediaBytes: 1_234_000_000,
    missing: 3,
    unreadable: 0,
    lastExport: null,
    conversations: 3,
    exported: 0,
  };
  const nnbsp = "\u202F";

  function overviewCalls(bridge: ReturnType<typeof createFakeBridge>) {
    return bridge.calls
      .filter((call) => call.command === "describe_conversations")
      .map((call) => call.args as NativeCalls["describe_conversations"]["args"]);
  }

  function overviewText(root: Element): string[] {
    return [...root.querySelectorAll(".detail-header .conversation-overview > div")].map(
      (line) => line.textContent ?? "",
    );
  }

  /// Timers of the page only, moved by hand: the request waits for the selection to settle.
  function handTimers() {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    onTestFinished(() => void vi.useRealTimers());
  }

  it("asks once the selection has settled, with its ids, and shows only the last answer", async () => {
    const answers = new Map<number, ReturnType<typeof deferred<SelectionOverview>>>();
    const { bridge, root } = await renderScreen({
      describe_conversations: ({ requestId }) => {
        const answer = deferred<SelectionOverview>();
        answers.set(requestId, answer);
        return answer.promise;
      },
    });
    handTimers();
    press("Maman");
    press("Léa", { shiftKey: true });
    press("Hugo", { shiftKey: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(overviewText(root)).toEqual(["Calcul…"]);
    expect(overviewCalls(bridge)).toEqual([]);
    await vi.advanceTimersByTimeAsync(selectionOverviewDelay);
    // Three changes in a row, one request, for the rows selected last.
    expect(
      overviewCalls(bridge).map((args) => [[...args.conversationIds].sort(), args.period]),
    ).toEqual([[["c1", "c2", "c3"], undefined]]);
    const first = overviewCalls(bridge)[0]!.requestId;
    press("Famille", { metaKey: true });
    await vi.advanceTimersByTimeAsync(selectionOverviewDelay);
    const second = overviewCalls(bridge)[1]!;
    expect([...second.conversationIds].sort()).toEqual(["c1", "c2", "c3", "c6"]);
    answers.get(second.requestId)!.resolve({ ...together, conversations: 4 });
    await vi.advanceTimersByTimeAsync(0);
    const shown = [
      `5${nnbsp}120 messages, du 12 mars 2016 au 2 janvier 2027`,
      "320 médias sur ce Mac (1,2 Go) · 3 absents de ce Mac",
    ];
    expect(overviewText(root)).toEqual(shown);
    // The answer about three rows, late, is not the overview of four.
    answers.get(first)!.resolve({ ...together, messages: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(overviewText(root)).toEqual(shown);
    // Back to one row: nothing more is asked about several.
    press("Marc");
    await vi.advanceTimersByTimeAsync(selectionOverviewDelay);
    expect(overviewCalls(bridge)).toHaveLength(2);
  });

  it("applies the chosen period to every ZIP and to the overview", async () => {
    const { bridge, store } = await renderScreen({
      describe_conversations: () => ({ ...together, exported: 1 }),
    });
    press("Maman");
    press("Hugo", { shiftKey: true });
    const choice = screen.getByRole("combobox", { name: "Période" }) as HTMLSelectElement;
    const offered = () => [...choice.options].map((option) => option.textContent);
    // One of them was exported: each would start from its own last export.
    await waitFor(() =>
      expect(offered()).toEqual([
        "Tout l’historique",
        "Depuis le dernier export",
        "Choisir les dates…",
      ]),
    );
    fireEvent.change(choice, { target: { value: "days" } });
    fireEvent.input(screen.getByRole("textbox", { name: "Du" }), {
      target: { value: "12/03/2016" },
    });
    await waitFor(() =>
      expect(overviewCalls(bridge).at(-1)).toMatchObject({ period: { from: "2016-03-12" } }),
    );
    fireEvent.input(screen.getByRole("textbox", { name: "Au" }), { target: { value: "31/02" } });
    await store.createArchives();
    expect(store.getState().statusText).toBe("Écrivez les dates sous la forme jj/mm/aaaa.");
    expect(exportsMade(bridge)).toEqual([]);

    fireEvent.input(screen.getByRole("textbox", { name: "Au" }), {
      target: { value: "31/12/2016" },
    });
    await store.createArchives();
    const exports = exportsMade(bridge);
    expect(exports.map((args) => [args.conversationName, args.period])).toEqual([
      ["Maman", { from: "2016-03-12", to: "2016-12-31" }],
      ["Léa", { from: "2016-03-12", to: "2016-12-31" }],
      ["Hugo", { from: "2016-03-12", to: "2016-12-31" }],
    ]);
  });
});

describe("a conversation whose ZIP is already being made on its own", () => {
  function exportsOf(bridge: ReturnType<typeof createFakeBridge>, title: string) {
    return exportsMade(bridge).filter((args) => args.conversationName === title);
  }

  /// Léa's own export asked for and left running, then Maman to Hugo selected.
  async function leaAloneThenThree(responders: FakeResponders = {}) {
    const alone = deferred<string>();
    const screenAndBridge = await renderScreen({
      export_conversation: (args) =>
        args.conversationName === "Léa" ? alone.promise : zipOf(args.conversationName),
      ...responders,
    });
    const { store } = screenAndBridge;
    store.selectConversation("c2");
    void store.createArchive();
    press("Maman");
    press("Hugo", { shiftKey: true });
    return { ...screenAndBridge, alone };
  }

  it("is waited for and taken as the batch's own ZIP, under way or made since the batch began", async () => {
    for (const leaEnds of ["while the batch waits for it", "before the batch reaches it"]) {
      const { bridge, store, alone } = await leaAloneThenThree();
      const batch = store.createArchives();
      if (leaEnds === "before the batch reaches it") {
        alone.resolve(zipOf("Léa"));
      } else {
        await screen.findByText("Conversation 2 sur 3 · Léa · Lecture de la conversation…");
        alone.resolve(zipOf("Léa"));
      }
      await batch;
      expect(store.getState().statusText, leaEnds).toBe("3 ZIP créés.");
      // One ZIP of Léa, no "Parlivo — Léa (2).zip".
      expect(exportsOf(bridge, "Léa"), leaEnds).toHaveLength(1);
      expect(store.getState().batchExport!.archives, leaEnds).toEqual([
        zipOf("Maman"),
        zipOf("Léa"),
        zipOf("Hugo"),
      ]);
      cleanup();
    }
  });

  it("tells its own failure in the summary, as the batch's would", async () => {
    const { store, alone } = await leaAloneThenThree();
    const batch = store.createArchives();
    alone.reject("Impossible de lire cette conversation.");
    await batch;
    expect(store.getState().statusText).toBe(
      "2 ZIP créés. 1 ZIP n’a pas pu être créé. «\u202FLéa\u202F»\u202F: Impossible de lire cette conversation.",
    );
  });

  it("made with other choices is another ZIP, which the batch makes", async () => {
    const { bridge, store, alone } = await leaAloneThenThree();
    store.setSelfName("Ana");
    const batch = store.createArchives();
    alone.resolve(zipOf("Léa"));
    await batch;
    expect(exportsOf(bridge, "Léa")).toHaveLength(2);
    expect(store.getState().statusText).toBe("3 ZIP créés.");
  });

  it("goes on when Annuler stops the batch waiting for it", async () => {
    const { bridge, store, alone } = await leaAloneThenThree();
    const batch = store.createArchives();
    await screen.findByText("Conversation 2 sur 3 · Léa · Lecture de la conversation…");
    fireEvent.click(screen.getByRole("button", { name: "Annuler" }));
    await batch;
    expect(store.getState().statusText).toBe("Création annulée. 1 ZIP créé.");
    expect(bridge.calls.some((call) => call.command === "cancel_export")).toBe(false);
    expect(store.getState().exportsUnderWay).toEqual([{ conversationId: "c2" }]);
    alone.resolve(zipOf("Léa"));
    await waitFor(() => expect(store.getState().exportsUnderWay).toEqual([]));
    expect(exportsOf(bridge, "Léa")).toHaveLength(1);
  });
});
