import { describe, expect, it } from "vitest";
import {
  batchBarValues,
  batchProgressText,
  batchSummaryText,
  createArchivesLabel,
  nothingToExportText,
  selectedCountText,
  selectedNamesText,
  type BatchExport,
  type BatchOutcome,
} from "./batchExport";
import type { ConversationSummary, NativeCalls } from "./bridge";
import { listedConversations } from "./search";
import { createScreenStore } from "./state";
import {
  createFakeBridge,
  createMemoryStorage,
  deferred,
  exportsMade,
  type FakeResponders,
} from "./testing/fakes";

const nnbsp = "\u202F";

describe("the texts of a selection of several", () => {
  it.each([
    [1, "1 conversation sélectionnée", "Créer 1 ZIP"],
    [12, "12 conversations sélectionnées", "Créer 12 ZIP"],
    [20000, `20${nnbsp}000 conversations sélectionnées`, `Créer 20${nnbsp}000 ZIP`],
  ])("counts %i", (count, selected, button) => {
    expect(selectedCountText(count)).toBe(selected);
    expect(createArchivesLabel(count)).toBe(button);
  });

  it.each<[string[], number, string]>([
    [["Maman", "Léa"], 2, "Maman et Léa"],
    [["Maman", "Léa", "Hugo"], 3, "Maman, Léa et Hugo"],
    [["Maman", "Léa", "Hugo"], 4, "Maman, Léa, Hugo et 1 autre"],
    [["Maman", "Léa", "Hugo"], 12, "Maman, Léa, Hugo et 9 autres"],
  ])("names %j of %i", (names, count, expected) => {
    expect(selectedNamesText(names, count)).toBe(expected);
  });
});

describe("the summary of a batch", () => {
  const maman = `«${nnbsp}Maman${nnbsp}»${nnbsp}: `;
  it.each<[string, BatchOutcome, string]>([
    ["all made", { made: 12, empty: [], failed: [], cancelled: false }, "12 ZIP créés."],
    ["one made", { made: 1, empty: [], failed: [], cancelled: false }, "1 ZIP créé."],
    [
      "some empty",
      { made: 10, empty: ["Maman", "Léa"], failed: [], cancelled: false },
      `10 ZIP créés. 2 conversations n’avaient rien à exporter. ${maman}${nothingToExportText} «${nnbsp}Léa${nnbsp}»${nnbsp}: ${nothingToExportText}`,
    ],
    [
      "one empty",
      { made: 2, empty: ["Maman"], failed: [], cancelled: false },
      `2 ZIP créés. 1 conversation n’avait rien à exporter. ${maman}${nothingToExportText}`,
    ],
    [
      "one failed",
      {
        made: 11,
        empty: [],
        failed: [{ title: "Maman", sentence: "Le disque est plein." }],
        cancelled: false,
      },
      `11 ZIP créés. 1 ZIP n’a pas pu être créé. ${maman}Le disque est plein.`,
    ],
    [
      "cancelled part-way",
      { made: 3, empty: [], failed: [], cancelled: true },
      "Création annulée. 3 ZIP créés.",
    ],
    [
      "cancelled at once",
      { made: 0, empty: [], failed: [], cancelled: true },
      "Création annulée. Aucun ZIP créé.",
    ],
  ])("%s", (_case, outcome, expected) => {
    expect(batchSummaryText(outcome)).toBe(expected);
  });

  it("names ten conversations that gave no ZIP, then counts the others", () => {
    const empty = Array.from({ length: 13 }, (_, index) => `C${index}`);
    const text = batchSummaryText({ made: 0, empty, failed: [], cancelled: false });
    expect(text).toContain(`«${nnbsp}C9${nnbsp}»`);
    expect(text).not.toContain(`«${nnbsp}C10${nnbsp}»`);
    expect(text.endsWith("Et 3 autres.")).toBe(true);
  });
});

describe("the batch's progress", () => {
  const batch: BatchExport = {
    total: 12,
    position: 3,
    order: new Map([["c1", 3]]),
    conversationId: "c1",
    title: "Maman",
    archives: [],
    running: true,
    cancelling: false,
    forSelection: new Set(),
  };
  it("names the conversation, its place and its step, and counts the bar over all", () => {
    const writing = { phase: "writing", done: 50, total: 100 } as const;
    expect(batchProgressText(batch, writing)).toBe(
      "Conversation 3 sur 12 · Maman · Écriture de l’archive…",
    );
    // Two conversations done, and of the third three steps and a half of four.
    expect(batchBarValues(batch, writing)).toEqual({ value: 2 + 3.5 / 4, max: 12 });
    expect(batchBarValues(batch, null)).toEqual({ value: 2, max: 12 });
    expect(batchProgressText({ ...batch, cancelling: true }, writing)).toBe(
      "Conversation 3 sur 12 · Maman · Annulation…",
    );
  });
});

const family: ConversationSummary[] = ["Maman", "Léa", "Hugo", "Vide"].map((title, index) => ({
  id: `c${index + 1}`,
  title,
  is_group: false,
}));
const shown = listedConversations(family);
const zipOf = (name: string) => `/Users/ana/Exports/Parlivo — ${name}.zip`;

async function storeWithAllSelected(responders: FakeResponders = {}) {
  const bridge = createFakeBridge({
    list_conversations: () => family,
    export_conversation: (args) => {
      if (args.conversationName === "Vide") {
        throw nothingToExportText;
      }
      return zipOf(args.conversationName);
    },
    ...responders,
  });
  const store = createScreenStore(
    bridge,
    createMemoryStorage({ "marvek-export-path": "/Users/ana/Exports" }),
    // Every report drawn as it comes, so that each step can be looked at.
    { batchDrawInterval: 0 },
  );
  bridge.events = store;
  await store.loadConversations();
  store.selectAllShown(shown);
  return { bridge, store };
}

/// Each conversation's export, made within the batch's call as the native side makes it.
const exportCalls = exportsMade;

/// The page's batch calls to the native side.
function batchCalls(bridge: ReturnType<typeof createFakeBridge>) {
  return bridge.calls
    .filter((call) => call.command === "export_conversations")
    .map((call) => call.args as NativeCalls["export_conversations"]["args"]);
}

describe("one ZIP per selected conversation", () => {
  it("exports each in the list's order with the form's values and sums up", async () => {
    const { bridge, store } = await storeWithAllSelected();
    store.setSelfName("  Ana  ");
    await store.createArchives();
    const calls = exportCalls(bridge);
    expect(calls.map((args) => args.conversationName)).toEqual(["Maman", "Léa", "Hugo", "Vide"]);
    expect(
      calls.every(
        (args) => args.selfName === "Ana" && args.outputDirectory === "/Users/ana/Exports",
      ),
    ).toBe(true);
    expect(new Set(calls.map((args) => args.exportId)).size).toBe(4);
    // All through one call of the native side's batch.
    expect(batchCalls(bridge)).toHaveLength(1);
    expect(bridge.calls.some((call) => call.command === "export_conversation")).toBe(false);
    const state = store.getState();
    expect(state.statusText).toBe(
      `3 ZIP créés. 1 conversation n’avait rien à exporter. «${nnbsp}Vide${nnbsp}»${nnbsp}: ${nothingToExportText}`,
    );
    expect(state.statusIsError).toBe(false);
    expect(state.batchExport?.running).toBe(false);
    expect(state.batchExport?.archives).toEqual([zipOf("Maman"), zipOf("Léa"), zipOf("Hugo")]);
    expect(state.exportsUnderWay).toEqual([]);

    await store.revealArchives();
    expect(bridge.calls.at(-1)).toEqual({
      command: "opener:reveal_item_in_dir",
      args: { paths: [zipOf("Maman"), zipOf("Léa"), zipOf("Hugo")] },
    });
  });

  it("runs one export at a time, each reporting through the queue, and sums the left-out notes", async () => {
    const answers = family.map(() => deferred<string>());
    let asked = 0;
    const { bridge, store } = await storeWithAllSelected({
      export_conversation: () => answers[asked++]!.promise,
    });
    const done = store.createArchives();
    await Promise.resolve();
    expect(exportCalls(bridge)).toHaveLength(1);
    expect(store.getState().batchExport).toMatchObject({
      position: 1,
      title: "Maman",
      running: true,
    });
    expect(store.getState().exportsUnderWay).toEqual([{ conversationId: "c1" }]);
    bridge.leaveOut(2, 0);
    answers[0]!.resolve(zipOf("Maman"));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(exportCalls(bridge)).toHaveLength(2);
    expect(store.getState().batchExport).toMatchObject({ position: 2, title: "Léa" });
    bridge.leaveOut(1, 4);
    answers[1]!.resolve(zipOf("Léa"));
    answers[2]!.reject("Le disque est plein.");
    answers[3]!.resolve(zipOf("Vide"));
    await done;
    const state = store.getState();
    expect(state.statusText).toBe(
      `3 ZIP créés. 1 ZIP n’a pas pu être créé. «${nnbsp}Hugo${nnbsp}»${nnbsp}: Le disque est plein.`,
    );
    expect(state.statusIsError).toBe(true);
    expect(state.missingAttachments).toBe(3);
    expect(state.unreadableAttachments).toBe(4);
  });

  it("stops the rest on Annuler, keeping the ZIPs made", async () => {
    const second = deferred<string>();
    const { bridge, store } = await storeWithAllSelected({
      export_conversation: (args) =>
        args.conversationName === "Léa" ? second.promise : zipOf(args.conversationName),
      cancel_export: () => {
        second.reject("Création annulée.");
        return null;
      },
    });
    const done = store.createArchives();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const running = exportCalls(bridge).at(-1)!;
    expect(running.conversationName).toBe("Léa");
    await store.cancelArchives();
    await done;
    // The whole batch's call, not only the conversation under way in it.
    expect(running.exportId).not.toBe(batchCalls(bridge)[0]!.exportId);
    expect(bridge.calls).toContainEqual({
      command: "cancel_export",
      args: { exportId: batchCalls(bridge)[0]!.exportId },
    });
    expect(exportCalls(bridge)).toHaveLength(2);
    expect(store.getState().statusText).toBe("Création annulée. 1 ZIP créé.");
    expect(store.getState().statusIsError).toBe(false);
    expect(store.getState().batchExport?.archives).toEqual([zipOf("Maman")]);
  });

  it("asks for the missing fields, as the single export does", async () => {
    const { bridge, store } = await storeWithAllSelected();
    store.setSelfName(" ");
    await store.createArchives();
    expect(exportCalls(bridge)).toHaveLength(0);
    expect(store.getState().fieldErrors.selfName).not.toBe("");
  });

  it("makes no second batch while one runs", async () => {
    const first = deferred<string>();
    const { bridge, store } = await storeWithAllSelected({
      export_conversation: () => first.promise,
    });
    void store.createArchives();
    await store.createArchives();
    expect(exportCalls(bridge)).toHaveLength(1);
    expect(store.getState().statusText).toBe(
      "Les ZIP de ces conversations sont déjà en cours de création.",
    );
  });
});

describe("the batch's calls of the native side", () => {
  it("draws the conversation under way at its own pace, not at every report, the last one last", async () => {
    const bridge = createFakeBridge({
      list_conversations: () => family,
      export_conversation: (args) => zipOf(args.conversationName),
    });
    const store = createScreenStore(
      bridge,
      createMemoryStorage({ "marvek-export-path": "/Users/ana/Exports" }),
    );
    bridge.events = store;
    await store.loadConversations();
    store.selectAllShown(shown);
    const drawn: number[] = [];
    store.subscribe(() => {
      const position = store.getState().batchExport?.position;
      if (store.getState().batchExport?.running === true && position !== drawn.at(-1)) {
        drawn.push(position ?? 0);
      }
    });
    // Four conversations reported within a few microtasks, as thousands a second would be.
    await store.createArchives();
    expect(drawn.length).toBeLessThan(family.length);
    expect(store.getState().batchExport).toMatchObject({
      running: false,
      archives: family.map((c) => zipOf(c.title)),
    });
  });

  it("hands the rest to a new call when an export asked for meanwhile takes its turn", async () => {
    const answers = family.map(() => deferred<string>());
    const alone = deferred<string>();
    let asked = 0;
    const { bridge, store } = await storeWithAllSelected({
      export_conversation: (args) =>
        args.exportId.startsWith("aside") ? alone.promise : answers[asked++]!.promise,
    });
    const done = store.createArchives();
    await Promise.resolve();
    // Another ZIP, asked for while Maman's is made: the native side answers it after Maman.
    const aside = bridge.invoke("export_conversation", {
      ...exportsMade(bridge)[0]!,
      outputDirectory: "/Users/ana/Ailleurs",
      exportId: "aside-1",
    });
    answers[0]!.resolve(zipOf("Maman"));
    await new Promise((resolve) => setTimeout(resolve, 0));
    alone.resolve("/Users/ana/Ailleurs/Parlivo — Maman.zip");
    await aside;
    await new Promise((resolve) => setTimeout(resolve, 0));
    answers[1]!.resolve(zipOf("Léa"));
    answers[2]!.resolve(zipOf("Hugo"));
    answers[3]!.reject(nothingToExportText);
    await done;
    expect(
      batchCalls(bridge).map((call) => call.conversations.map((c) => c.conversationName)),
    ).toEqual([
      ["Maman", "Léa", "Hugo", "Vide"],
      ["Léa", "Hugo", "Vide"],
    ]);
    expect(store.getState().batchExport?.archives).toEqual([
      zipOf("Maman"),
      zipOf("Léa"),
      zipOf("Hugo"),
    ]);
  });

  it("stops only the conversation under way when its own pane cancels it", async () => {
    const second = deferred<string>();
    const { bridge, store } = await storeWithAllSelected({
      export_conversation: (args) =>
        args.conversationName === "Léa" ? second.promise : zipOf(args.conversationName),
      cancel_export: () => {
        second.reject("Création annulée.");
        return null;
      },
    });
    const done = store.createArchives();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(store.getState().exportsUnderWay).toEqual([{ conversationId: "c2" }]);
    store.selectConversation("c2");
    await store.cancelExport();
    await done;
    const lea = exportsMade(bridge).find((args) => args.conversationName === "Léa")!;
    expect(bridge.calls).toContainEqual({
      command: "cancel_export",
      args: { exportId: lea.exportId },
    });
    expect(store.getState().batchExport?.archives).toEqual([
      zipOf("Maman"),
      zipOf("Hugo"),
      zipOf("Vide"),
    ]);
    expect(store.getState().statusText).toBe(
      `3 ZIP créés. 1 ZIP n’a pas pu être créé. «${nnbsp}Léa${nnbsp}»${nnbsp}: Création annulée.`,
    );
  });

  it("fails each of its conversations when the call is refused as a whole", async () => {
    const { store } = await storeWithAllSelected({
      export_conversations: () => {
        throw "Impossible de créer l’archive ZIP choisie.";
      },
    });
    await store.createArchives();
    expect(store.getState().statusText).toMatch(
      /^Aucun ZIP créé\. 4 ZIP n’ont pas pu être créés\./u,
    );
  });
});

describe("a conversation of the batch shown on its own", () => {
  it("tells its own outcome when its ZIP is made, and the batch goes on", async () => {
    const answers = family.map(() => deferred<string>());
    let asked = 0;
    const { store } = await storeWithAllSelected({
      export_conversation: () => answers[asked++]!.promise,
    });
    const done = store.createArchives();
    await Promise.resolve();
    store.selectConversation("c1");
    expect(store.getState().statusText).toBe("Création du ZIP…");
    answers[0]!.resolve(zipOf("Maman"));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(store.getState().statusText).toBe("Le ZIP est prêt. Parlivo — Maman.zip");
    expect(store.getState().archivePath).toBe(zipOf("Maman"));
    answers[1]!.resolve(zipOf("Léa"));
    answers[2]!.resolve(zipOf("Hugo"));
    answers[3]!.resolve(zipOf("Vide"));
    await done;
    expect(store.getState().statusText).toBe("4 ZIP créés.");
  });
});
