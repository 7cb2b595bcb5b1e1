import type { Bridge, ConversationSummary, ExportProgress } from "./bridge";
import {
  createOverviewRequests,
  invalidDayText,
  lastExportText,
  periodArgument,
  type OverviewView,
  type PeriodChoice,
} from "./overview";
import { listedConversations, matchingConversations } from "./search";
import { firstCharacter, frenchNumber, isBlank, narrowNoBreakSpace, trimWhiteSpace } from "./text";

/// Everything the screen shows. It starts afresh at each launch, except the destination folder.
export interface ScreenState {
  /// The last list returned by `list_conversations`.
  conversations: ConversationSummary[];
  /// `id` of the conversation the user clicked; empty when none.
  selectedId: string;
  /// The search field's content, exactly as typed.
  searchText: string;
  /// The name field's content, exactly as typed.
  selfName: string;
  statusText: string;
  /// How many times the status line was set: the same sentence set again is a new status, which
  /// the page announces again.
  statusCount: number;
  /// `id` of the conversation whose export the status line tells about; empty when it tells
  /// about the whole screen.
  statusConversationId: string;
  /// The last listing failed.
  accessNeeded: boolean;
  /// A contacts-access request succeeded during this launch.
  contactsEnabled: boolean;
  /// Folder in which the archive is written; empty when none was chosen.
  exportDirectory: string;
  /// Photos and voice messages are converted to formats every device opens.
  convertMedia: boolean;
  /// Path of the last archive created, until a conversation row is clicked.
  archivePath: string;
  /// The exports asked for and not yet settled, in the order the native side runs them: the
  /// first one runs, the others wait for it.
  exportsUnderWay: readonly ExportUnderWay[];
  /// How far the running export (the first of `exportsUnderWay`) has gone; null when none runs.
  exportProgress: ExportProgress | null;
  /// Attachments of the last export that were not on this Mac, shown while its conversation
  /// stays selected and until the next export; 0 when there is nothing to tell.
  missingAttachments: number;
  /// Attachments of that export that were on this Mac but could not be read, shown likewise.
  unreadableAttachments: number;
  /// A contacts-access request is waiting for the user's answer.
  contactsRequestPending: boolean;
  /// A listing asked for has not answered yet; the rows shown, if any, are those of the last
  /// listing that did.
  listingUnderWay: boolean;
  /// The part of the selected conversation the next ZIP takes; the whole history for each
  /// conversation selected.
  period: PeriodChoice;
  /// What that ZIP would hold, shown under the title.
  overview: OverviewView;
  /// When the selected conversation was last exported ("le 3 janvier 2027"); empty when never,
  /// and then "Depuis le dernier export" is not offered.
  lastExportText: string;
}

/// One export the page asked for.
export interface ExportUnderWay {
  conversationId: string;
}

/// The part of the page's local storage the screen uses.
export type DirectoryStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/// Local storage key of the last chosen destination folder.
export const storedDirectoryKey = "marvek-export-path";

/// The destination folder kept from an earlier launch. A stored value ending in ".txt" names a
/// text file rather than a folder, so it is dropped for good.
export function readStoredDirectory(storage: DirectoryStorage): string {
  const stored = storage.getItem(storedDirectoryKey) ?? "";
  if (stored.toLocaleLowerCase().endsWith(".txt")) {
    storage.removeItem(storedDirectoryKey);
    return "";
  }
  return stored;
}

/// Local storage key of the media conversion choice: "false" when the box was unchecked.
export const storedConvertMediaKey = "marvek-convert-media";

/// The media conversion choice kept from an earlier launch; checked unless it was unchecked.
export function readStoredConvertMedia(storage: DirectoryStorage): boolean {
  return storage.getItem(storedConvertMediaKey) !== "false";
}

/// The state at launch.
export function initialState(exportDirectory: string, convertMedia = true): ScreenState {
  return {
    conversations: [],
    selectedId: "",
    searchText: "",
    selfName: "Moi",
    statusText: "Chargement des conversations…",
    statusCount: 0,
    statusConversationId: "",
    accessNeeded: false,
    contactsEnabled: false,
    exportDirectory,
    convertMedia,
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
  };
}

/// The line under the progress bar that names the export's current step.
export function exportPhaseText(progress: ExportProgress): string {
  switch (progress.phase) {
    case "reading":
      return "Lecture de la conversation…";
    case "copying":
      return `Copie des médias${narrowNoBreakSpace}: ${frenchNumber(progress.done)} sur ${frenchNumber(progress.total)}`;
    case "converting":
      return `Conversion des médias${narrowNoBreakSpace}: ${frenchNumber(progress.done)} sur ${frenchNumber(progress.total)}`;
    case "writing":
      return "Écriture du ZIP…";
  }
}

/// The progress bar's scale: the current step's count out of its total. Reading has no count,
/// so the bar stays empty until the copies begin.
export function progressBarValues(progress: ExportProgress): { value: number; max: number } {
  if (progress.phase === "reading" || progress.total === 0) {
    return { value: 0, max: 1 };
  }
  return { value: Math.min(progress.done, progress.total), max: progress.total };
}

/// The note shown after an export that left out attachments kept only in iCloud.
export function missingAttachmentsNote(count: number): string {
  const left =
    count === 1
      ? "1 pièce jointe n’est pas sur ce Mac et n’a pas été incluse."
      : `${frenchNumber(count)} pièces jointes ne sont pas sur ce Mac et n’ont pas été incluses.`;
  return `${left} Dans Messages, ouvrez les informations de la conversation pour télécharger les pièces jointes depuis iCloud, puis recréez le ZIP.`;
}

/// The status line's sentences that more than one action shows.
export const statusTexts = {
  chooseConversation: "Choisissez une conversation.",
  creating: "Création du ZIP…",
  waiting: "Ce ZIP sera créé dès que le ZIP en cours sera prêt.",
  ready: "Le ZIP est prêt.",
} as const;

/// The line under the progress bar of an export waiting behind another conversation's.
export const exportWaitingText = "En attente du ZIP en cours…";

/// The name of the Mac's settings application: "Préférences Système" up to macOS 12, which the
/// native side then tells the page before it loads; "Réglages Système" since.
export function settingsAppName(): string {
  const told = (globalThis as { parlivoSettingsApp?: unknown }).parlivoSettingsApp;
  return typeof told === "string" && told !== "" ? told : "Réglages Système";
}

/// The French guillemets around a conversation's title in a sentence.
function quoted(title: string): string {
  return `«${narrowNoBreakSpace}${title}${narrowNoBreakSpace}»`;
}

/// The note's sentence about attachments that are on this Mac but could not be read (a folder,
/// a file the user may not read, a disk error), left out of the archive.
export function unreadableAttachmentsNote(count: number): string {
  return count === 1
    ? "1 pièce jointe n’a pas pu être lue et n’a pas été incluse."
    : `${frenchNumber(count)} pièces jointes n’ont pas pu être lues et n’ont pas été incluses.`;
}

/// The note shown after an export that left attachments out: the sentences of each reason.
export function leftOutAttachmentsNote(missing: number, unreadable: number): string {
  const sentences: string[] = [];
  if (missing > 0) {
    sentences.push(missingAttachmentsNote(missing));
  }
  if (unreadable > 0) {
    sentences.push(unreadableAttachmentsNote(unreadable));
  }
  return sentences.join(" ");
}

/// The progress an export shows before the native side's first report.
const exportStarting: ExportProgress = { phase: "reading", done: 0, total: 0 };

/// The conversations the search lets through (see `matchingConversations`).
export function visibleConversations(state: ScreenState): ConversationSummary[] {
  return matchingConversations(listedConversations(state.conversations), state.searchText).map(
    (entry) => entry.conversation,
  );
}

/// The progress to show under the selected conversation: that of its export when it runs, an
/// empty bar when its export waits behind another conversation's, none when it has no export.
export function selectedExportProgress(state: ScreenState): ExportProgress | null {
  const position = state.exportsUnderWay.findIndex((underWay) => underWay.conversationId === state.selectedId);
  if (position < 0) {
    return null;
  }
  return position === 0 ? (state.exportProgress ?? exportStarting) : exportStarting;
}

/// True when the selected conversation's export waits behind another conversation's.
export function selectedExportWaits(state: ScreenState): boolean {
  return state.exportsUnderWay.findIndex((underWay) => underWay.conversationId === state.selectedId) > 0;
}

/// The selected conversation, looked up in the whole list so that a filter does not hide it.
export function selectedConversation(state: ScreenState): ConversationSummary | undefined {
  if (state.selectedId === "") {
    return undefined;
  }
  return state.conversations.find((conversation) => conversation.id === state.selectedId);
}

/// The letter shown in a conversation's avatar: the title's first character, upper-cased without
/// locale rules, or "?" for a blank title.
export function avatarInitial(title: string): string {
  const trimmed = trimWhiteSpace(title);
  return trimmed === "" ? "?" : firstCharacter(trimmed).toUpperCase();
}

/// The text shown for a call's error value: the native side sends its French sentence as a
/// string, which is shown unchanged.
export function errorText(error: unknown): string {
  if (typeof error === "string") {
    return error;
  }
  if (error instanceof Error) {
    return error.message;
  }
  return JSON.stringify(error) ?? String(error);
}

/// The screen's state and the actions the user can take on it.
export interface ScreenStore {
  getState(): ScreenState;
  /// Calls `listener` after every change; returns the unsubscribe function.
  subscribe(listener: () => void): () => void;
  loadConversations(): Promise<void>;
  openAccessSettings(): Promise<void>;
  requestContactNames(): Promise<void>;
  chooseExportDirectory(): Promise<void>;
  createArchive(): Promise<void>;
  /// Asks the native side to stop the selected conversation's exports, running or waiting; their own
  /// calls then settle as cancelled.
  cancelExport(): Promise<void>;
  /// The native side's report on the export under way; ignored when none runs.
  showExportProgress(progress: ExportProgress): void;
  /// The native side's count of attachments the export under way left out; ignored when none runs.
  showMissingAttachments(count: number): void;
  /// The native side's count of attachments the export under way could not read; likewise.
  showUnreadableAttachments(count: number): void;
  revealArchive(): Promise<void>;
  selectConversation(id: string): void;
  setSearchText(searchText: string): void;
  setSelfName(selfName: string): void;
  /// Checks or unchecks the media conversion, kept for the next launches.
  setConvertMedia(convertMedia: boolean): void;
  /// Chooses the part of the selected conversation the next ZIP takes, and asks what it holds.
  setPeriod(period: PeriodChoice): void;
}

/// Creates the screen's store. Calls may overlap (no control is disabled while one is pending):
/// each applies its own changes to the state current when it settles.
export function createScreenStore(bridge: Bridge, storage: DirectoryStorage): ScreenStore {
  let state = initialState(readStoredDirectory(storage), readStoredConvertMedia(storage));
  const listeners = new Set<() => void>();
  // The exports asked for and not settled, first the one that runs, with the count of missing
  // attachments its events reported. The native side runs them one after another in this order
  // and sends each one's events before its reply, so an event belongs to the first of them.
  // Each has the id the page gave it, by which a cancel reaches it whether it runs or waits; ids
  // only need to differ from those of exports still under way, an earlier load's included.
  const exports: { underWay: ExportUnderWay; missing: number; unreadable: number; exportId: string }[] = [];
  const idPrefix = Date.now().toString(36);
  let exportsAsked = 0;

  const update = (changes: Partial<ScreenState>) => {
    state = { ...state, ...changes };
    if (changes.statusText !== undefined) {
      state.statusCount += 1;
      state.statusConversationId = changes.statusConversationId ?? "";
    }
    for (const listener of listeners) {
      listener();
    }
  };

  // Only the answer of the last overview asked for is shown, and only under its conversation.
  const askOverview = createOverviewRequests(bridge, (overview, conversationId) => {
    if (conversationId !== state.selectedId) {
      return;
    }
    update({
      overview,
      ...(overview.status === "ready" ? { lastExportText: lastExportText(overview.overview) } : {}),
    });
  });

  // Listings run on the native side without holding the window, and may overlap: each is
  // numbered as it is asked for, and an answer is shown only if no later listing's answer has
  // been shown already.
  let listingsAsked = 0;
  let listingShown = 0;

  const loadConversations = async () => {
    listingsAsked += 1;
    const thisListing = listingsAsked;
    update({ listingUnderWay: true });
    let changes: Partial<ScreenState>;
    try {
      const conversations = await bridge.invoke("list_conversations", {});
      const stillSelected = conversations.some((conversation) => conversation.id === state.selectedId);
      changes = {
        conversations,
        accessNeeded: false,
        // Asking for a choice already made would only get in the way.
        statusText:
          conversations.length === 0
            ? "Aucune conversation trouvée."
            : stillSelected
              ? ""
              : statusTexts.chooseConversation,
      };
    } catch {
      // Whatever the cause, a failed listing means the database could not be read: the
      // access-needed content explains what to do instead of the raw error.
      changes = { accessNeeded: true, statusText: "L’accès à Messages est nécessaire pour afficher vos conversations." };
    }
    if (thisListing < listingShown) {
      return;
    }
    listingShown = thisListing;
    update({ ...changes, listingUnderWay: listingShown < listingsAsked });
  };

  return {
    getState: () => state,

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    loadConversations,

    async openAccessSettings() {
      try {
        await bridge.invoke("open_messages_access_settings", {});
        update({ statusText: `Activez Parlivo dans ${quoted("Accès complet au disque")}, puis revenez ici.` });
      } catch (error) {
        update({ statusText: errorText(error) });
      }
    },

    async requestContactNames() {
      // One question at a time: a second click while the first waits for the user's answer
      // would ask again, and the answers could disagree.
      if (state.contactsRequestPending) {
        return;
      }
      update({ statusText: "Demande d’accès aux contacts…", contactsRequestPending: true });
      try {
        await bridge.invoke("request_contacts_access", {});
      } catch (error) {
        update({ statusText: errorText(error), contactsRequestPending: false });
        return;
      }
      update({ contactsEnabled: true, contactsRequestPending: false });
      await loadConversations();
      update({ statusText: "Les noms des contacts ont été actualisés." });
    },

    async chooseExportDirectory() {
      const options = {
        title: "Choisir où enregistrer le ZIP d’export",
        directory: true,
        multiple: false,
        ...(state.exportDirectory === "" ? {} : { defaultPath: state.exportDirectory }),
      };
      let chosen: string | null;
      try {
        chosen = await bridge.openFolderDialog(options);
      } catch {
        // A dialog that fails to open leaves everything as it was; there is nothing to report.
        return;
      }
      if (chosen === null) {
        return;
      }
      storage.setItem(storedDirectoryKey, chosen);
      update({ exportDirectory: chosen });
    },

    async createArchive() {
      const missing =
        state.selectedId === ""
          ? statusTexts.chooseConversation
          : state.exportDirectory === ""
            ? "Choisissez où enregistrer le ZIP."
            : isBlank(state.selfName)
              ? "Indiquez votre nom pour reconnaître vos messages dans le ZIP."
              : undefined;
      if (missing !== undefined) {
        update({ statusText: missing });
        return;
      }
      // A second press while this conversation's ZIP is being made would only make it again.
      if (exports.some((entry) => entry.underWay.conversationId === state.selectedId)) {
        update({
          statusText: "Le ZIP de cette conversation est déjà en cours de création.",
          statusConversationId: state.selectedId,
        });
        return;
      }
      const period = periodArgument(state.period);
      if (period === undefined) {
        update({ statusText: invalidDayText });
        return;
      }
      const args = {
        conversationId: state.selectedId,
        conversationName: selectedConversation(state)?.title ?? "Conversation",
        selfName: trimWhiteSpace(state.selfName),
        outputDirectory: state.exportDirectory,
        convertMedia: state.convertMedia,
        ...period,
      };
      exportsAsked += 1;
      const exportId = `${idPrefix}-${exportsAsked}`;
      const thisExport = { underWay: { conversationId: args.conversationId }, missing: 0, unreadable: 0, exportId };
      exports.push(thisExport);
      update({
        statusText: exports.length > 1 ? statusTexts.waiting : statusTexts.creating,
        statusConversationId: args.conversationId,
        missingAttachments: 0,
        unreadableAttachments: 0,
        exportsUnderWay: exports.map((entry) => entry.underWay),
        exportProgress: state.exportProgress ?? exportStarting,
      });
      let outcome: { archivePath: string } | { error: string };
      try {
        outcome = { archivePath: await bridge.invoke("export_conversation", { ...args, exportId }) };
      } catch (error) {
        outcome = { error: errorText(error) };
      }
      exports.splice(exports.indexOf(thisExport), 1);
      const selectedUnderWay = exports.findIndex((entry) => entry.underWay.conversationId === state.selectedId);
      let changes: Partial<ScreenState> = {};
      if (state.selectedId === args.conversationId) {
        changes =
          "archivePath" in outcome
            ? { archivePath: outcome.archivePath, statusText: statusTexts.ready }
            : { statusText: outcome.error };
        changes.statusConversationId = args.conversationId;
      } else if (selectedUnderWay === 0) {
        // The status line belongs to the conversation shown, whose own export starts now.
        changes = { statusText: statusTexts.creating, statusConversationId: state.selectedId };
      } else if (selectedUnderWay < 0) {
        // Another conversation is shown, with no export of its own: the outcome names its
        // conversation, and its archive is not offered under the wrong one.
        changes = {
          statusText:
            "archivePath" in outcome
              ? `Le ZIP de ${quoted(args.conversationName)} est prêt.`
              : `${quoted(args.conversationName)}${narrowNoBreakSpace}: ${outcome.error}`,
          statusConversationId: args.conversationId,
        };
      }
      update({
        ...changes,
        // The note tells about this export, so only under its own conversation; it replaces
        // whatever an earlier export left.
        missingAttachments: state.selectedId === args.conversationId ? thisExport.missing : 0,
        unreadableAttachments: state.selectedId === args.conversationId ? thisExport.unreadable : 0,
        exportsUnderWay: exports.map((entry) => entry.underWay),
        // The next export, if any, starts from the beginning.
        exportProgress: exports.length > 0 ? exportStarting : null,
      });
      // The export is remembered now: "since the last export" starts after it.
      if ("archivePath" in outcome && state.selectedId === args.conversationId) {
        void askOverview(state.selectedId, state.period);
      }
    },

    async cancelExport() {
      // The exports of the selected conversation, running or still waiting, and none other.
      const cancels = exports
        .filter((entry) => entry.underWay.conversationId === state.selectedId)
        .map(async ({ exportId }) => {
          try {
            await bridge.invoke("cancel_export", { exportId });
          } catch {
            // The export's own call tells how it ended; a failed request changes nothing.
          }
        });
      await Promise.all(cancels);
    },

    showExportProgress(progress) {
      if (exports.length > 0) {
        update({ exportProgress: progress });
      }
    },

    showMissingAttachments(count) {
      const running = exports[0];
      if (running !== undefined) {
        // Shown once the export has settled, with its outcome.
        running.missing = count;
      }
    },

    showUnreadableAttachments(count) {
      const running = exports[0];
      if (running !== undefined) {
        // Shown once the export has settled, with its outcome.
        running.unreadable = count;
      }
    },

    async revealArchive() {
      try {
        await bridge.revealItemInDir(state.archivePath);
      } catch {
        // Showing the archive is a convenience; its outcome is not reported.
      }
    },

    selectConversation(id) {
      // The status line follows the conversation shown: its own export under way, if any;
      // otherwise a status about another conversation's export, or the invitation to choose
      // one, makes way.
      const underWay = exports.findIndex((entry) => entry.underWay.conversationId === id);
      const statusText =
        underWay === 0
          ? statusTexts.creating
          : underWay > 0
            ? statusTexts.waiting
            : (state.statusConversationId !== "" && state.statusConversationId !== id) ||
                state.statusText === statusTexts.chooseConversation
              ? ""
              : undefined;
      const statusChanges =
        statusText === undefined || (statusText === state.statusText && state.statusConversationId === id)
          ? {}
          : { statusText, statusConversationId: underWay >= 0 ? id : "" };
      const another = id !== state.selectedId;
      update({
        selectedId: id,
        archivePath: "",
        missingAttachments: 0,
        unreadableAttachments: 0,
        ...statusChanges,
        ...(another ? { period: { kind: "all" }, lastExportText: "" } : {}),
      });
      if (another) {
        void askOverview(id, state.period);
      }
    },

    setPeriod(period) {
      update({ period });
      void askOverview(state.selectedId, period);
    },

    setSearchText(searchText) {
      update({ searchText });
    },

    setConvertMedia(convertMedia) {
      storage.setItem(storedConvertMediaKey, String(convertMedia));
      update({ convertMedia });
    },

    setSelfName(selfName) {
      update({ selfName });
    },
  };
}
