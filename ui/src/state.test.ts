import { describe, expect, it } from "vitest";
import type { ConversationSummary, NativeCalls } from "./bridge";
import { IdSet } from "./idSet";
import {
  avatarInitial,
  conversationKind,
  createScreenStore,
  exportPhaseText,
  initialState,
  leftOutAttachmentsNote,
  missingAttachmentsNote,
  progressBarValues,
  readStoredDirectory,
  selectedConversation,
  selectedExportProgress,
  selectedExportWaits,
  visibleConversations,
  type ScreenState,
} from "./state";
import {
  createFakeBridge,
  createMemoryStorage,
  deferred,
  type FakeResponders,
} from "./testing/fakes";

const ana: ConversationSummary = { id: "1", title: "Ana Lopes", is_group: false };
const family: ConversationSummary = { id: "2", title: "famille martin", is_group: true };
const phone: ConversationSummary = { id: "3", title: "+33 6 12 34 56 78", is_group: false };
const conversations = [ana, family, phone];

const listingError = "Impossible d’ouvrir la base Messages.";
const exportError = "Impossible de créer l’archive.";
const archive = "/Users/ana/Exports/Parlivo — Ana Lopes.zip";

function stateWith(changes: Partial<ScreenState>): ScreenState {
  return { ...initialState(""), ...changes };
}

/// A store over a fake native side, with `conversations` listed and `directory` stored.
async function loadedStore(responders: FakeResponders = {}, directory = "/Users/ana/Exports") {
  const bridge = createFakeBridge({
    list_conversations: () => conversations,
    export_conversation: () => archive,
    ...responders,
  });
  const storage = createMemoryStorage(directory === "" ? {} : { "marvek-export-path": directory });
  const store = createScreenStore(bridge, storage);
  await store.loadConversations();
  return { bridge, storage, store };
}

function exportCalls(bridge: ReturnType<typeof createFakeBridge>) {
  return bridge.calls.filter((call) => call.command === "export_conversation") as {
    command: "export_conversation";
    args: NativeCalls["export_conversation"]["args"];
  }[];
}

describe("readStoredDirectory", () => {
  it.each([
    ["a folder path", "/Users/ana/Exports", "/Users/ana/Exports"],
    [
      "a folder whose name ends in txt without the dot",
      "/Users/ana/notestxt",
      "/Users/ana/notestxt",
    ],
    [
      "a path with .txt inside but not at the end",
      "/Users/ana/a.txt/Exports",
      "/Users/ana/a.txt/Exports",
    ],
  ])("keeps %s", (_case, stored, expected) => {
    const storage = createMemoryStorage({ "marvek-export-path": stored });
    expect(readStoredDirectory(storage)).toBe(expected);
    expect(storage.values.get("marvek-export-path")).toBe(stored);
  });

  it.each([
    ["lower case", "/Users/ana/chat.txt"],
    ["upper case", "/Users/ana/CHAT.TXT"],
    ["mixed case", "/Users/ana/Chat.TxT"],
  ])("drops a stored path ending in .txt in %s and removes the key", (_case, stored) => {
    const storage = createMemoryStorage({ "marvek-export-path": stored, other: "kept" });
    expect(readStoredDirectory(storage)).toBe("");
    expect(storage.values.has("marvek-export-path")).toBe(false);
    expect(storage.values.get("other")).toBe("kept");
  });

  it("starts with no folder when nothing is stored", () => {
    expect(readStoredDirectory(createMemoryStorage())).toBe("");
  });

  it("gives the store its starting folder", () => {
    const store = createScreenStore(
      createFakeBridge(),
      createMemoryStorage({ "marvek-export-path": "/Users/ana/Chat.TXT" }),
    );
    expect(store.getState().exportDirectory).toBe("");
  });
});

describe("visibleConversations", () => {
  it.each([
    ["an empty search keeps every entry in order", "", [ana, family, phone]],
    ["upper-case search text finds a lower-case title", "FAMILLE", [family]],
    ["a substring in the middle matches", "lop", [ana]],
    ["a leading space does not match a title without it", " ana", []],
    ["a space inside the title matches", "a l", [ana]],
    ["the id is not searched", "2", [phone]],
    ["no title matches", "zoé", []],
  ])("%s", (_case, searchText, expected) => {
    expect(visibleConversations(stateWith({ conversations, searchText }))).toEqual(expected);
  });
});

describe("selectedConversation", () => {
  it.each([
    ["nothing selected", "", undefined],
    ["a listed id", "2", family],
    ["an id no longer listed", "9", undefined],
  ])("%s", (_case, selectedId, expected) => {
    expect(selectedConversation(stateWith({ conversations, selectedId }))).toEqual(expected);
  });

  it("is found in the whole list while the search hides it", () => {
    const state = stateWith({ conversations, selectedId: "1", searchText: "famille" });
    expect(visibleConversations(state)).toEqual([family]);
    expect(selectedConversation(state)).toEqual(ana);
  });
});

describe("avatarInitial", () => {
  it.each([
    ["  éric", "É"],
    ["ana", "A"],
    ["+33 6 12", "+"],
    ["\u3000\u00a0zoé", "Z"],
    ["𝒶strid", "𝒶"],
    ["𐐨ea", "𐐀"],
    ["", "?"],
    ["    ", "?"],
    ["\u0085\u2028", "?"],
  ])("%j → %j", (title, expected) => {
    expect(avatarInitial(title)).toBe(expected);
  });
});

describe("loadConversations", () => {
  it("starts loading with the initial state", () => {
    const store = createScreenStore(createFakeBridge(), createMemoryStorage());
    expect(store.getState()).toEqual({
      conversations: [],
      selectedId: "",
      selectedIds: IdSet.of(),
      batchExport: null,
      searchText: "",
      selfName: "Moi",
      statusText: "Chargement des conversations…",
      statusIsError: false,
      statusCount: 0,
      statusConversationId: "",
      accessNeeded: false,
      historyMissing: false,
      contactsEnabled: false,
      exportDirectory: "",
      fieldErrors: { destination: "", selfName: "" },
      convertMedia: true,
      archivePath: "",
      exportsUnderWay: [],
      exportProgress: null,
      missingAttachments: 0,
      unreadableAttachments: 0,
      contactsRequestPending: false,
      listingUnderWay: false,
      period: { kind: "all" },
      overview: { status: "none" },
      lastExportText: "",
      exportedInSelection: 0,
      sources: [{ id: "mac", name: "Messages sur ce Mac" }],
      sourceId: "mac",
      unlockingSourceId: "",
      unlockError: "",
      unlockCancelled: false,
    });
  });

  it("tells that a listing is under way and keeps the rows it had until the answer", async () => {
    const { bridge, store } = await loadedStore();
    const listing = deferred<ConversationSummary[]>();
    bridge.respond({ list_conversations: () => listing.promise });
    const loading = store.loadConversations();
    expect(store.getState()).toMatchObject({ conversations, listingUnderWay: true });

    listing.resolve([family]);
    await loading;
    expect(store.getState()).toMatchObject({ conversations: [family], listingUnderWay: false });
  });

  it.each([
    ["the later answers first", [1, 0]],
    ["the earlier answers first", [0, 1]],
  ])("shows the later of two listings whatever their order: %s", async (_case, order) => {
    const listings = [deferred<ConversationSummary[]>(), deferred<ConversationSummary[]>()];
    const answers = [[ana], [ana, family]];
    let asked = 0;
    const bridge = createFakeBridge({ list_conversations: () => listings[asked++]!.promise });
    const overlapping = createScreenStore(bridge, createMemoryStorage());
    const loads = [overlapping.loadConversations(), overlapping.loadConversations()];

    const [first, second] = order as [number, number];
    listings[first]!.resolve(answers[first]!);
    await loads[first];
    expect(overlapping.getState().listingUnderWay).toBe(first === 0);
    listings[second]!.resolve(answers[second]!);
    await loads[second];
    expect(overlapping.getState()).toMatchObject({
      conversations: answers[1],
      listingUnderWay: false,
    });
  });

  it("never lets an earlier listing's failure replace a later list", async () => {
    const listings = [deferred<ConversationSummary[]>(), deferred<ConversationSummary[]>()];
    let asked = 0;
    const store = createScreenStore(
      createFakeBridge({ list_conversations: () => listings[asked++]!.promise }),
      createMemoryStorage(),
    );
    const loads = [store.loadConversations(), store.loadConversations()];
    listings[1]!.resolve(conversations);
    await loads[1];
    listings[0]!.reject(listingError);
    await loads[0];
    expect(store.getState()).toMatchObject({
      conversations,
      accessNeeded: false,
      listingUnderWay: false,
    });
  });

  it.each([
    ["entries", conversations, "Choisissez une conversation."],
    ["no entry", [], "Aucune conversation trouvée."],
  ])("lists the conversations when the listing has %s", async (_case, listed, status) => {
    const { store } = await loadedStore({ list_conversations: () => listed });
    expect(store.getState()).toMatchObject({
      conversations: listed,
      accessNeeded: false,
      statusText: status,
    });
  });

  it("says so when this Mac has no Messages history, and asks for no access", async () => {
    const { bridge, store } = await loadedStore({
      list_conversations: () => {
        throw "Aucun historique Messages sur ce Mac.";
      },
    });
    expect(store.getState()).toMatchObject({
      historyMissing: true,
      accessNeeded: false,
      statusText: "Aucun historique Messages sur ce Mac.",
      statusIsError: false,
    });
    bridge.respond({ list_conversations: () => conversations });
    await store.loadConversations();
    expect(store.getState()).toMatchObject({
      historyMissing: false,
      accessNeeded: false,
      conversations,
    });
  });

  it("asks for access on failure, keeps the list and selection, and recovers on the next listing", async () => {
    const { bridge, store } = await loadedStore();
    store.selectConversation("2");
    bridge.respond({
      list_conversations: () => {
        throw listingError;
      },
    });
    await store.loadConversations();
    expect(store.getState()).toMatchObject({
      conversations,
      selectedId: "2",
      accessNeeded: true,
      statusText: "L’accès à Messages est nécessaire pour afficher vos conversations.",
    });

    // The conversation still selected is shown again: no invitation to choose one.
    bridge.respond({ list_conversations: () => [family] });
    await store.loadConversations();
    expect(store.getState()).toMatchObject({ accessNeeded: false, statusText: "" });
    expect(selectedConversation(store.getState())).toEqual(family);

    bridge.respond({ list_conversations: () => [ana] });
    await store.loadConversations();
    expect(store.getState().statusText).toBe("Choisissez une conversation.");
  });
});

describe("openAccessSettings", () => {
  it("tells where to go once the settings are open", async () => {
    const { bridge, store } = await loadedStore();
    await store.openAccessSettings();
    expect(bridge.calls.at(-1)).toEqual({ command: "open_messages_access_settings", args: {} });
    expect(store.getState().statusText).toBe(
      "Activez Parlivo dans «\u202FAccès complet au disque\u202F» de Réglages Système, puis revenez ici.",
    );
  });

  it("names the settings application as the button does, on failure too", async () => {
    const { store } = await loadedStore({
      open_messages_access_settings: () => {
        throw "Impossible d’ouvrir les Réglages macOS.";
      },
    });
    await store.openAccessSettings();
    expect(store.getState()).toMatchObject({
      statusText: "Impossible d’ouvrir Réglages Système.",
      statusIsError: true,
    });
    (globalThis as { parlivoSettingsApp?: string }).parlivoSettingsApp = "Préférences Système";
    try {
      await store.openAccessSettings();
      expect(store.getState().statusText).toBe("Impossible d’ouvrir Préférences Système.");
    } finally {
      delete (globalThis as { parlivoSettingsApp?: string }).parlivoSettingsApp;
    }
  });
});

describe("loadContactsAccess", () => {
  it.each([
    ["granted in an earlier launch", () => true, true],
    ["not granted", () => false, false],
    [
      "unknown",
      () => {
        throw "Commande inconnue";
      },
      false,
    ],
  ])("shows the names as enabled only when access is %s", async (_case, answer, enabled) => {
    const { bridge, store } = await loadedStore({ contacts_access_granted: answer });
    await store.loadContactsAccess();
    expect(store.getState().contactsEnabled).toBe(enabled);
    expect(bridge.calls.filter((call) => call.command === "request_contacts_access")).toEqual([]);
  });
});

describe("conversationKind", () => {
  it.each([
    [{ is_group: false, services: ["iMessage"] }, "Conversation iMessage"],
    [{ is_group: false, services: ["SMS"] }, "Conversation SMS"],
    [{ is_group: false, services: ["RCS"] }, "Conversation RCS"],
    [{ is_group: true, services: ["SMS"] }, "Groupe SMS"],
    [{ is_group: false, services: ["SMS", "iMessage", "SMS"] }, "iMessage et SMS"],
    [{ is_group: false, services: ["RCS", "SMS", "iMessage"] }, "iMessage, SMS et RCS"],
    [{ is_group: false, services: ["", "iMessageLite <b>"] }, "Conversation"],
    [{ is_group: true }, "Groupe"],
  ])("%j reads %s", (fields, kind) => {
    expect(conversationKind({ id: "1", title: "T", ...fields })).toBe(kind);
  });
});

describe("requestContactNames", () => {
  it("shows the request, then reloads the list with names and disables the button", async () => {
    const access = deferred<null>();
    const { bridge, store } = await loadedStore({ request_contacts_access: () => access.promise });
    const pending = store.requestContactNames();
    expect(store.getState().statusText).toBe("Demande d’accès aux contacts…");

    const named = [{ ...phone, title: "Zoé Martin" }];
    bridge.respond({ list_conversations: () => named });
    access.resolve(null);
    await pending;
    expect(bridge.calls.map((call) => call.command)).toEqual([
      "list_conversations",
      "request_contacts_access",
      "list_conversations",
    ]);
    expect(store.getState()).toMatchObject({
      conversations: named,
      contactsEnabled: true,
      statusText: "Les noms des contacts ont été actualisés.",
    });
  });

  it("reports the names as refreshed even when the reload fails", async () => {
    const { bridge, store } = await loadedStore();
    bridge.respond({
      list_conversations: () => {
        throw listingError;
      },
    });
    await store.requestContactNames();
    expect(store.getState()).toMatchObject({
      accessNeeded: true,
      contactsEnabled: true,
      statusText: "Les noms des contacts ont été actualisés.",
    });
  });

  it("asks once while the first question waits for its answer, and again after a refusal", async () => {
    const [refusal, consent] = [deferred<null>(), deferred<null>()];
    const answers = [refusal, consent];
    const { bridge, store } = await loadedStore({
      request_contacts_access: () => answers.shift()!.promise,
    });
    const first = store.requestContactNames();
    const second = store.requestContactNames();
    const requests = () =>
      bridge.calls.filter((call) => call.command === "request_contacts_access");
    expect(requests()).toHaveLength(1);
    refusal.reject("L’accès aux contacts n’a pas été autorisé.");
    await Promise.all([first, second]);
    expect(store.getState()).toMatchObject({
      contactsEnabled: false,
      contactsRequestPending: false,
    });

    const again = store.requestContactNames();
    expect(requests()).toHaveLength(2);
    consent.resolve(null);
    await again;
    expect(store.getState().contactsEnabled).toBe(true);
  });

  it("shows the refusal and keeps the button enabled on failure", async () => {
    const refusal = "L’accès aux contacts a été refusé.";
    const { bridge, store } = await loadedStore({
      request_contacts_access: () => {
        throw refusal;
      },
    });
    await store.requestContactNames();
    expect(store.getState()).toMatchObject({ contactsEnabled: false, statusText: refusal });
    expect(bridge.calls.filter((call) => call.command === "list_conversations")).toHaveLength(1);
  });
});

describe("chooseExportDirectory", () => {
  it.each([
    [
      "leaves out defaultPath when no folder is chosen yet",
      "",
      { directory: true, multiple: false },
    ],
    [
      "starts from the current folder",
      "/Users/ana/Exports",
      { directory: true, multiple: false, defaultPath: "/Users/ana/Exports" },
    ],
  ])("%s", async (_case, directory, expected) => {
    const { bridge, store } = await loadedStore({}, directory);
    await store.chooseExportDirectory();
    expect(bridge.calls.at(-1)).toEqual({
      command: "dialog:open",
      args: { options: { title: "Choisir où enregistrer le ZIP d’export", ...expected } },
    });
  });

  it("stores and uses the chosen folder without touching the archive", async () => {
    const { storage, store } = await loadedStore({ folderDialog: () => "/Volumes/Clé/Archives" });
    store.selectConversation("1");
    await store.createArchive();
    await store.chooseExportDirectory();
    expect(store.getState()).toMatchObject({
      exportDirectory: "/Volumes/Clé/Archives",
      archivePath: archive,
    });
    expect(storage.values.get("marvek-export-path")).toBe("/Volumes/Clé/Archives");
  });

  it.each([
    ["cancelled", () => null],
    [
      "failing",
      () => {
        throw "dialog unavailable";
      },
    ],
  ])("changes nothing when the dialog is %s", async (_case, folderDialog) => {
    const { storage, store } = await loadedStore({ folderDialog });
    const before = store.getState();
    await store.chooseExportDirectory();
    expect(store.getState()).toBe(before);
    expect(storage.values.get("marvek-export-path")).toBe("/Users/ana/Exports");
  });
});

describe("createArchive", () => {
  const noName = "Indiquez votre nom pour reconnaître vos messages dans le ZIP.";

  const noFolder = "Choisissez où enregistrer le ZIP.";

  it("refuses without a conversation in the status line", async () => {
    const { bridge, store } = await loadedStore({}, "/Users/ana/Exports");
    await store.createArchive();
    expect(store.getState()).toMatchObject({
      statusText: "Choisissez une conversation.",
      statusIsError: false,
    });
    expect(exportCalls(bridge)).toEqual([]);
  });

  it.each([
    ["no folder is chosen", "", "Moi", { destination: noFolder, selfName: "" }],
    ["the name is empty", "/Users/ana/Exports", "", { destination: "", selfName: noName }],
    ["the name is only spaces", "/Users/ana/Exports", "   ", { destination: "", selfName: noName }],
    [
      "the name is only wide white space",
      "/Users/ana/Exports",
      "\u3000\u00a0\u0085",
      { destination: "", selfName: noName },
    ],
    ["both are missing", "", " ", { destination: noFolder, selfName: noName }],
  ])(
    "refuses when %s, each sentence beside its field",
    async (_case, directory, selfName, fieldErrors) => {
      const { bridge, store } = await loadedStore({}, directory);
      store.selectConversation("1");
      store.setSelfName(selfName);
      await store.createArchive();
      expect(store.getState()).toMatchObject({ fieldErrors, statusText: "" });
      expect(exportCalls(bridge)).toEqual([]);
    },
  );

  it("drops a field's sentence once the field is filled in, and keeps the other's", async () => {
    const { store, bridge } = await loadedStore({}, "");
    bridge.respond({ folderDialog: () => "/Users/ana/Exports" });
    store.selectConversation("1");
    store.setSelfName("");
    await store.createArchive();
    store.setSelfName(" ");
    expect(store.getState().fieldErrors).toEqual({ destination: noFolder, selfName: noName });
    store.setSelfName("Ana");
    expect(store.getState().fieldErrors).toEqual({ destination: noFolder, selfName: "" });
    await store.chooseExportDirectory();
    expect(store.getState().fieldErrors).toEqual({ destination: "", selfName: "" });
  });

  it.each([
    "Parlivo ne peut pas écrire dans ce dossier. Choisissez-en un autre.",
    "Il n’y a pas assez de place dans ce dossier\u202F: il faut environ 1,6\u00a0Go et 8\u00a0Mo sont libres.",
  ])("shows a failure about the folder beside it: %s", async (sentence) => {
    const { store } = await loadedStore({
      export_conversation: () => {
        throw sentence;
      },
    });
    store.selectConversation("1");
    await store.createArchive();
    expect(store.getState()).toMatchObject({
      fieldErrors: { destination: sentence, selfName: "" },
      statusText: "",
    });
  });

  it("shows any other failure as an error in the status line", async () => {
    const { store } = await loadedStore({
      export_conversation: () => {
        throw "Impossible de créer l’archive ZIP choisie.";
      },
    });
    store.selectConversation("1");
    await store.createArchive();
    expect(store.getState()).toMatchObject({
      statusText: "Impossible de créer l’archive ZIP choisie.",
      statusIsError: true,
      fieldErrors: { destination: "", selfName: "" },
    });
    // The next status set is news again unless it says otherwise.
    store.selectConversation("2");
    expect(store.getState()).toMatchObject({ statusText: "", statusIsError: false });
  });

  it("sends the trimmed name while the field keeps its spaces, then offers the archive", async () => {
    const result = deferred<string>();
    const { bridge, store } = await loadedStore({ export_conversation: () => result.promise });
    store.selectConversation("1");
    store.setSelfName("  Ana L. \u00a0");
    const pending = store.createArchive();
    expect(store.getState().statusText).toBe("Création du ZIP…");
    result.resolve(archive);
    await pending;
    expect(exportCalls(bridge)).toEqual([
      {
        command: "export_conversation",
        args: {
          conversationId: "1",
          conversationName: "Ana Lopes",
          selfName: "Ana L.",
          outputDirectory: "/Users/ana/Exports",
          convertMedia: true,
          exportId: expect.any(String),
        },
      },
    ]);
    expect(store.getState()).toMatchObject({
      selfName: "  Ana L. \u00a0",
      archivePath: archive,
      statusText: "Le ZIP est prêt. Parlivo — Ana Lopes.zip",
    });
  });

  it("exports a selected conversation that the search hides", async () => {
    const { bridge, store } = await loadedStore();
    store.selectConversation("3");
    store.setSearchText("famille");
    await store.createArchive();
    expect(exportCalls(bridge)[0]?.args).toMatchObject({
      conversationId: "3",
      conversationName: phone.title,
    });
  });

  it("names the conversation “Conversation” when its id is no longer listed", async () => {
    const { bridge, store } = await loadedStore();
    store.selectConversation("3");
    bridge.respond({ list_conversations: () => [ana] });
    await store.loadConversations();
    await store.createArchive();
    expect(exportCalls(bridge)[0]?.args).toMatchObject({
      conversationId: "3",
      conversationName: "Conversation",
    });
  });

  it("shows the failure and keeps the previous archive", async () => {
    const { bridge, store } = await loadedStore();
    store.selectConversation("1");
    await store.createArchive();
    bridge.respond({
      export_conversation: () => {
        throw exportError;
      },
    });
    await store.createArchive();
    expect(store.getState()).toMatchObject({ archivePath: archive, statusText: exportError });
  });
});

describe("the archive's reveal", () => {
  it("reveals the last archive", async () => {
    const { bridge, store } = await loadedStore();
    store.selectConversation("1");
    await store.createArchive();
    await store.revealArchive();
    expect(bridge.calls.at(-1)).toEqual({
      command: "opener:reveal_item_in_dir",
      args: { paths: [archive] },
    });
  });

  it("says so when the archive's folder could not be shown, and changes nothing else", async () => {
    const { store } = await loadedStore({
      reveal: () => {
        throw "Impossible d’ouvrir le dossier : aucune application";
      },
    });
    store.selectConversation("1");
    await store.createArchive();
    const before = store.getState();
    await store.revealArchive();
    expect(store.getState()).toEqual({
      ...before,
      statusText: "Impossible d’ouvrir le dossier du ZIP.",
      statusCount: before.statusCount + 1,
      statusConversationId: "1",
    });
  });

  it("is not offered under another conversation, and is offered again under its own", async () => {
    const { store } = await loadedStore();
    store.selectConversation("1");
    await store.createArchive();
    store.selectConversation("2");
    expect(store.getState()).toMatchObject({ selectedId: "2", archivePath: "" });
    store.selectConversation("1");
    expect(store.getState()).toMatchObject({ selectedId: "1", archivePath: archive });
  });
});

describe("overlapping calls", () => {
  it("each applies its own result when it settles; the status shows the last to settle", async () => {
    const exporting = deferred<string>();
    const { bridge, store } = await loadedStore({ export_conversation: () => exporting.promise });
    store.selectConversation("1");
    const exportDone = store.createArchive();
    bridge.respond({ list_conversations: () => [ana, phone] });
    await store.loadConversations();
    expect(store.getState().statusText).toBe("");

    exporting.resolve(archive);
    await exportDone;
    expect(store.getState()).toMatchObject({
      conversations: [ana, phone],
      archivePath: archive,
      statusText: "Le ZIP est prêt. Parlivo — Ana Lopes.zip",
    });
  });
});

describe("a long export", () => {
  const cancelled = "Création annulée.";

  async function exportUnderWay() {
    const exporting = deferred<string>();
    const loaded = await loadedStore({ export_conversation: () => exporting.promise });
    loaded.store.selectConversation("1");
    const settled = loaded.store.createArchive();
    return { ...loaded, exporting, settled };
  }

  it("shows an empty bar while reading, follows the reports and drops the bar once settled", async () => {
    const { store, exporting, settled } = await exportUnderWay();
    expect(store.getState()).toMatchObject({
      statusText: "Création du ZIP…",
      exportProgress: { phase: "reading", done: 0, total: 0 },
    });
    store.showExportProgress({ phase: "copying", done: 12, total: 340 });
    expect(store.getState()).toMatchObject({
      statusText: "Création du ZIP…",
      exportProgress: { phase: "copying", done: 12, total: 340 },
    });
    exporting.resolve(archive);
    await settled;
    expect(store.getState()).toMatchObject({
      statusText: "Le ZIP est prêt. Parlivo — Ana Lopes.zip",
      exportProgress: null,
    });
  });

  it("ignores reports that arrive when no export runs", async () => {
    const { store } = await loadedStore();
    store.showExportProgress({ phase: "copying", done: 1, total: 2 });
    store.showMissingAttachments(4);
    expect(store.getState()).toMatchObject({ exportProgress: null, missingAttachments: 0 });
  });

  it("keeps the bar until the last of two overlapping exports settles", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const pending = [first, second];
    const { store } = await loadedStore({ export_conversation: () => pending.shift()!.promise });
    store.selectConversation("1");
    const firstSettled = store.createArchive();
    store.selectConversation("2");
    const secondSettled = store.createArchive();
    first.resolve(archive);
    await firstSettled;
    expect(store.getState().exportProgress).not.toBeNull();
    second.reject(exportError);
    await secondSettled;
    expect(store.getState()).toMatchObject({ exportProgress: null, statusText: exportError });
  });

  it("asks the native side to cancel and shows the export's cancelled outcome", async () => {
    const { bridge, store, exporting, settled } = await exportUnderWay();
    await store.cancelExport();
    const exportId = exportCalls(bridge)[0].args.exportId;
    expect(bridge.calls.at(-1)).toEqual({ command: "cancel_export", args: { exportId } });
    expect(store.getState().exportProgress).not.toBeNull();
    exporting.reject(cancelled);
    await settled;
    expect(store.getState()).toMatchObject({
      statusText: cancelled,
      exportProgress: null,
      archivePath: "",
    });
  });

  it("cancels the selected conversation's export, waiting or running, by the id it was given", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const third = deferred<string>();
    const pending = [first, second, third];
    const { bridge, store } = await loadedStore({
      export_conversation: () => pending.shift()!.promise,
    });
    const settled = ["1", "2", "3"].map((id) => {
      store.selectConversation(id);
      return store.createArchive();
    });
    const ids = exportCalls(bridge).map((call) => call.args.exportId);
    expect(new Set(ids).size).toBe(3);
    const cancels = () =>
      bridge.calls.filter((call) => call.command === "cancel_export").map((call) => call.args);

    store.selectConversation("2");
    await store.cancelExport();
    expect(cancels()).toEqual([{ exportId: ids[1] }]);
    second.reject(cancelled);
    await settled[1];
    expect(store.getState()).toMatchObject({
      statusText: cancelled,
      exportsUnderWay: [{ conversationId: "1" }, { conversationId: "3" }],
    });

    first.resolve(archive);
    await settled[0];
    store.selectConversation("3");
    await store.cancelExport();
    expect(cancels()).toEqual([{ exportId: ids[1] }, { exportId: ids[2] }]);
    third.reject(cancelled);
    await settled[2];
    expect(store.getState()).toMatchObject({ statusText: cancelled, exportProgress: null });
  });

  it("keeps the missing count after success until the next export or a row click", async () => {
    const { store, exporting, settled } = await exportUnderWay();
    store.showMissingAttachments(3);
    exporting.resolve(archive);
    await settled;
    expect(store.getState()).toMatchObject({
      statusText: "Le ZIP est prêt. Parlivo — Ana Lopes.zip",
      missingAttachments: 3,
    });

    const again = store.createArchive();
    expect(store.getState().missingAttachments).toBe(0);
    store.showMissingAttachments(2);
    await again;
    expect(store.getState().missingAttachments).toBe(2);
    store.selectConversation("2");
    expect(store.getState().missingAttachments).toBe(0);
  });

  it("keeps the unreadable count beside the missing one, and clears both together", async () => {
    const { store, exporting, settled } = await exportUnderWay();
    store.showUnreadableAttachments(2);
    exporting.resolve(archive);
    await settled;
    expect(store.getState()).toMatchObject({ missingAttachments: 0, unreadableAttachments: 2 });
    store.selectConversation("2");
    expect(store.getState().unreadableAttachments).toBe(0);
  });

  it("shows each export's note only after it, and never after a later export", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const pending = [first, second];
    const { store } = await loadedStore({ export_conversation: () => pending.shift()!.promise });
    store.selectConversation("2");
    const firstSettled = store.createArchive();
    store.selectConversation("1");
    const secondSettled = store.createArchive();
    store.selectConversation("2");
    // The first export's count arrives while the second waits behind it.
    store.showMissingAttachments(3);
    expect(store.getState().missingAttachments).toBe(0);
    first.resolve(archive);
    await firstSettled;
    expect(store.getState().missingAttachments).toBe(3);
    store.selectConversation("1");
    second.resolve(archive);
    await secondSettled;
    expect(store.getState().missingAttachments).toBe(0);
  });

  it("keeps an export's note and progress from another conversation clicked meanwhile", async () => {
    const { store, exporting, settled } = await exportUnderWay();
    store.showExportProgress({ phase: "copying", done: 2, total: 9 });
    expect(selectedExportProgress(store.getState())).toEqual({
      phase: "copying",
      done: 2,
      total: 9,
    });
    store.selectConversation("2");
    expect(selectedExportProgress(store.getState())).toBeNull();
    store.showMissingAttachments(4);
    exporting.resolve(archive);
    await settled;
    // Said with its conversation's name, and its archive is not offered under another one.
    expect(store.getState()).toMatchObject({
      statusText: "Le ZIP de «\u202FAna Lopes\u202F» est prêt. Parlivo — Ana Lopes.zip",
      statusConversationId: "1",
      missingAttachments: 0,
      archivePath: "",
    });
  });

  it("shows an empty bar under a conversation whose export waits behind another's", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const pending = [first, second];
    const { store } = await loadedStore({ export_conversation: () => pending.shift()!.promise });
    store.selectConversation("1");
    const firstSettled = store.createArchive();
    store.selectConversation("2");
    const secondSettled = store.createArchive();
    store.showExportProgress({ phase: "copying", done: 5, total: 9 });
    const empty = { phase: "reading", done: 0, total: 0 };
    expect(selectedExportProgress(store.getState())).toEqual(empty);
    store.selectConversation("1");
    expect(selectedExportProgress(store.getState())).toEqual({
      phase: "copying",
      done: 5,
      total: 9,
    });

    first.resolve(archive);
    await firstSettled;
    expect(selectedExportProgress(store.getState())).toBeNull();
    store.selectConversation("2");
    expect(selectedExportProgress(store.getState())).toEqual(empty);
    second.resolve(archive);
    await secondSettled;
    expect(selectedExportProgress(store.getState())).toBeNull();
  });

  it.each([
    [{ phase: "reading", done: 0, total: 0 }, "Lecture de la conversation…", null],
    [
      { phase: "copying", done: 12, total: 340 },
      "Copie des médias\u202F: 12 sur 340",
      { value: 12, max: 340 },
    ],
    [
      { phase: "copying", done: 340, total: 340 },
      "Copie des médias\u202F: 340 sur 340",
      { value: 340, max: 340 },
    ],
    [
      { phase: "copying", done: 1_200, total: 12_000 },
      "Copie des médias\u202F: 1\u202F200 sur 12\u202F000",
      { value: 1_200, max: 12_000 },
    ],
    [
      { phase: "converting", done: 3, total: 50 },
      "Conversion des médias\u202F: 3 sur 50",
      { value: 3, max: 50 },
    ],
    [
      { phase: "writing", done: 412_000_000, total: 1_600_000_000 },
      "Écriture du ZIP\u202F: 412\u00A0Mo sur 1,6\u00A0Go",
      { value: 412_000_000, max: 1_600_000_000 },
    ],
    [
      { phase: "writing", done: 5_000, total: 20_000 },
      "Écriture du ZIP\u202F: 5\u00A0ko sur 20\u00A0ko",
      { value: 5_000, max: 20_000 },
    ],
    [{ phase: "writing", done: 0, total: 0 }, "Écriture du ZIP…", { value: 0, max: 1 }],
  ] as const)("describes %j as “%s”", (progress, text, bar) => {
    expect(exportPhaseText(progress)).toBe(text);
    expect(progressBarValues(progress)).toEqual(bar);
  });

  it.each([
    [1, "1 pièce jointe n’est pas sur ce Mac et n’a pas été incluse."],
    [2, "2 pièces jointes ne sont pas sur ce Mac et n’ont pas été incluses."],
    [340, "340 pièces jointes ne sont pas sur ce Mac et n’ont pas été incluses."],
    [12_000, "12\u202F000 pièces jointes ne sont pas sur ce Mac et n’ont pas été incluses."],
  ])("words the note for %i missing", (count, first) => {
    expect(missingAttachmentsNote(count)).toBe(
      `${first} Dans Messages, ouvrez les informations de la conversation pour télécharger les pièces jointes depuis iCloud, puis recréez le ZIP.`,
    );
  });

  describe("leftOutAttachmentsNote", () => {
    const missingSentence = "1 pièce jointe n’est pas sur ce Mac et n’a pas été incluse.";
    it.each([
      [0, 1, "1 pièce jointe n’a pas pu être lue et n’a pas été incluse."],
      [0, 3, "3 pièces jointes n’ont pas pu être lues et n’ont pas été incluses."],
      [1, 0, missingAttachmentsNote(1)],
      [
        1,
        2,
        `${missingAttachmentsNote(1)} 2 pièces jointes n’ont pas pu être lues et n’ont pas été incluses.`,
      ],
    ])(
      "tells of %i missing and %i unreadable attachments, each in its own sentence",
      (missing, unreadable, note) => {
        expect(leftOutAttachmentsNote(missing, unreadable)).toBe(note);
        expect(note.startsWith(missingSentence)).toBe(missing > 0);
      },
    );
  });
});

describe("the status line", () => {
  /// Conversation 1's export runs, conversation 2's waits behind it; conversation `shown` is shown.
  async function twoExports(shown: string) {
    const first = deferred<string>();
    const second = deferred<string>();
    const pending = [first, second];
    const { store } = await loadedStore({ export_conversation: () => pending.shift()!.promise });
    store.selectConversation("1");
    const firstSettled = store.createArchive();
    store.selectConversation("2");
    const secondSettled = store.createArchive();
    store.selectConversation(shown);
    return { store, first, second, firstSettled, secondSettled };
  }

  it("keeps “Création annulée.” of the conversation shown when another conversation's ZIP ends", async () => {
    const { store, first, second, firstSettled, secondSettled } = await twoExports("2");
    await store.cancelExport();
    second.reject("Création annulée.");
    await secondSettled;
    expect(store.getState()).toMatchObject({
      statusText: "Création annulée.",
      statusConversationId: "2",
    });
    first.resolve(archive);
    await firstSettled;
    expect(store.getState()).toMatchObject({ statusText: "Création annulée.", archivePath: "" });
    // Until the user acts.
    store.selectConversation("3");
    expect(store.getState().statusText).toBe("");
  });

  it("offers a queued export's archive once its conversation is shown, and names the file", async () => {
    const { store, first, second, firstSettled, secondSettled } = await twoExports("3");
    first.resolve(archive);
    await firstSettled;
    second.resolve("/Users/ana/Exports/Parlivo — famille martin (2).zip");
    await secondSettled;
    expect(store.getState()).toMatchObject({
      statusText:
        "Le ZIP de «\u202Ffamille martin\u202F» est prêt. Parlivo — famille martin (2).zip",
      archivePath: "",
    });
    store.selectConversation("2");
    expect(store.getState().archivePath).toBe(
      "/Users/ana/Exports/Parlivo — famille martin (2).zip",
    );
    store.selectConversation("1");
    expect(store.getState().archivePath).toBe(archive);
  });

  it("follows the conversation shown while exports wait and run", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const pending = [first, second];
    const { store } = await loadedStore({ export_conversation: () => pending.shift()!.promise });
    store.selectConversation("1");
    expect(store.getState().statusText).toBe("");
    const firstSettled = store.createArchive();
    store.selectConversation("2");
    expect(store.getState().statusText).toBe("");
    const secondSettled = store.createArchive();
    expect(store.getState().statusText).toBe("Ce ZIP sera créé dès que le ZIP en cours sera prêt.");
    expect(selectedExportWaits(store.getState())).toBe(true);

    store.selectConversation("1");
    expect(store.getState().statusText).toBe("Création du ZIP…");
    expect(selectedExportWaits(store.getState())).toBe(false);
    store.selectConversation("2");
    // The first export ends while the second's conversation is shown: that one starts now.
    first.resolve(archive);
    await firstSettled;
    expect(store.getState()).toMatchObject({ statusText: "Création du ZIP…", archivePath: "" });
    expect(selectedExportWaits(store.getState())).toBe(false);
    second.resolve("/Users/ana/Exports/Parlivo — famille martin.zip");
    await secondSettled;
    expect(store.getState()).toMatchObject({
      statusText: "Le ZIP est prêt. Parlivo — famille martin.zip",
      statusConversationId: "2",
    });
  });

  it("refuses a second ZIP of the conversation whose ZIP is under way", async () => {
    const exporting = deferred<string>();
    const { bridge, store } = await loadedStore({ export_conversation: () => exporting.promise });
    store.selectConversation("1");
    const settled = store.createArchive();
    await store.createArchive();
    expect(exportCalls(bridge)).toHaveLength(1);
    expect(store.getState().statusText).toBe(
      "Le ZIP de cette conversation est déjà en cours de création.",
    );
    exporting.resolve(archive);
    await settled;
    expect(store.getState().exportsUnderWay).toEqual([]);
  });

  it("counts every status set, so that the same sentence is announced again", async () => {
    const { store } = await loadedStore({}, "");
    await store.createArchive();
    const first = store.getState().statusCount;
    await store.createArchive();
    expect(store.getState()).toMatchObject({
      statusText: "Choisissez une conversation.",
      statusCount: first + 1,
    });
    store.setSelfName("Ana");
    expect(store.getState().statusCount).toBe(first + 1);
  });

  it("drops the invitation to choose once a conversation is chosen, and keeps other news", async () => {
    const { store } = await loadedStore();
    expect(store.getState().statusText).toBe("Choisissez une conversation.");
    store.selectConversation("1");
    expect(store.getState().statusText).toBe("");
    await store.requestContactNames();
    store.selectConversation("2");
    expect(store.getState().statusText).toBe("Les noms des contacts ont été actualisés.");
  });
});

describe("subscribe", () => {
  it("tells listeners of each change until they unsubscribe", () => {
    const store = createScreenStore(createFakeBridge(), createMemoryStorage());
    const seen: string[] = [];
    const unsubscribe = store.subscribe(() => seen.push(store.getState().searchText));
    store.setSearchText("a");
    unsubscribe();
    store.setSearchText("ab");
    expect(seen).toEqual(["a"]);
  });
});
