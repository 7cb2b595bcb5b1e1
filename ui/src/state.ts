import type {
  BatchItem,
  BatchReply,
  Bridge,
  ConversationSummary,
  ExportProgress,
  MessageSource,
  NativeCalls,
  PageRect,
} from "./bridge";
import { batchSummaryText, nothingToExportText, type BatchExport } from "./batchExport";
import {
  createOverviewRequests,
  createSelectionOverviewRequests,
  invalidDayText,
  lastExportText,
  periodArgument,
  type OverviewView,
  type PeriodChoice,
} from "./overview";
import { listedConversations, matchingConversations } from "./search";
import { isLocked, macSourceId, onlyBackup, sourceArgument, sourceTexts } from "./sources";
import {
  extendRange,
  keepListed,
  noSelection,
  onlySelectedId,
  selectAllShown,
  selectedInListOrder,
  selectOnly,
  selectRange,
  toggleRow,
  type RowPress,
  type Selection,
  type ShownRows,
} from "./selection";
import {
  firstCharacter,
  frenchNumber,
  frenchSize,
  isBlank,
  narrowNoBreakSpace,
  trimWhiteSpace,
} from "./text";

/// Everything the screen shows. It starts afresh at each launch, except the destination folder.
export interface ScreenState {
  /// The last list returned by `list_conversations`.
  conversations: ConversationSummary[];
  /// `id` of the conversation the user clicked; empty when none.
  selectedId: string;
  /// Every selected row, those the search hides included: `selectedId` alone when it is set,
  /// several rows (and `selectedId` empty) when the user has selected more than one.
  selectedIds: ReadonlySet<string>;
  /// The ZIPs of several conversations being made, or made last; null when none was asked for.
  batchExport: BatchExport | null;
  /// The search field's content, exactly as typed.
  searchText: string;
  /// The name field's content, exactly as typed.
  selfName: string;
  statusText: string;
  /// The status line tells of a failure: shown as an error, not as news.
  statusIsError: boolean;
  /// How many times the status line was set: the same sentence set again is a new status, which
  /// the page announces again.
  statusCount: number;
  /// `id` of the conversation whose export the status line tells about; empty when it tells
  /// about the whole screen.
  statusConversationId: string;
  /// The last listing failed.
  accessNeeded: boolean;
  /// The last listing found no Messages database on this Mac at all: no access would help.
  historyMissing: boolean;
  /// Contacts access is granted: asked at launch, or a request succeeded.
  contactsEnabled: boolean;
  /// Folder in which the archive is written; empty when none was chosen.
  exportDirectory: string;
  /// What is wrong with each field of the export form, shown beside it; empty when nothing.
  fieldErrors: FieldErrors;
  /// Photos and voice messages are converted to formats every device opens.
  convertMedia: boolean;
  /// Path of the last archive created this launch for the selected conversation; empty when none.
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
  /// How many of the conversations selected, when there are several, were exported before, as
  /// their overview last told: "Depuis le dernier export" is offered when one was.
  exportedInSelection: number;
  /// The Mac's own Messages and the phone backups found, as `list_sources` last answered.
  sources: readonly MessageSource[];
  /// `id` of the source the list shows.
  sourceId: string;
  /// `id` of the backup whose unlocking is under way; empty when none. The password itself is
  /// never kept in the state.
  unlockingSourceId: string;
  /// Why the chosen backup's last unlocking failed, shown beside its password field.
  unlockError: string;
  /// The chosen backup's last unlocking was stopped with "Annuler", as the pane then says.
  unlockCancelled: boolean;
}

/// The sentences shown beside the export form's fields.
export interface FieldErrors {
  destination: string;
  selfName: string;
}

const noFieldErrors: FieldErrors = { destination: "", selfName: "" };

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
    selectedIds: noSelection.ids,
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
    exportDirectory,
    fieldErrors: noFieldErrors,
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
    exportedInSelection: 0,
    sources: [{ id: macSourceId, name: "Messages sur ce Mac" }],
    sourceId: macSourceId,
    unlockingSourceId: "",
    unlockError: "",
    unlockCancelled: false,
  };
}

/// The source the list shows.
export function chosenSource(state: ScreenState): MessageSource | undefined {
  return state.sources.find((source) => source.id === state.sourceId);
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
      return progress.total === 0
        ? "Écriture du ZIP…"
        : `Écriture du ZIP${narrowNoBreakSpace}: ${frenchSize(Math.min(progress.done, progress.total))} sur ${frenchSize(progress.total)}`;
  }
}

/// The progress bar's scale: the current step's count out of its total. Reading has no count:
/// null then, for a bar that shows work under way without telling how far.
export function progressBarValues(progress: ExportProgress): { value: number; max: number } | null {
  if (progress.phase === "reading") {
    return null;
  }
  if (progress.total === 0) {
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

/// The archive's own file name, the last part of its path.
export function archiveFileName(archivePath: string): string {
  return archivePath.slice(archivePath.lastIndexOf("/") + 1);
}

/// The status after an export: that its ZIP is ready, and under which name, so that a second
/// ZIP of the same conversation ("… (2).zip") is not mistaken for the first.
export function readyText(archivePath: string, otherConversationTitle?: string): string {
  const ready =
    otherConversationTitle === undefined
      ? statusTexts.ready
      : `Le ZIP de ${quoted(otherConversationTitle)} est prêt.`;
  return `${ready} ${archiveFileName(archivePath)}`;
}

/// The status line's sentences that more than one action shows.
export const statusTexts = {
  chooseConversation: "Choisissez une conversation.",
  creating: "Création du ZIP…",
  waiting: "Ce ZIP sera créé dès que le ZIP en cours sera prêt.",
  ready: "Le ZIP est prêt.",
} as const;

/// How an export the user stopped ends: news, not a failure.
const cancelledText = "Création annulée.";

/// The listing's answer when this Mac holds no Messages history at all.
export const historyMissingText = "Aucun historique Messages sur ce Mac.";

/// What the export form says beside a field it cannot do without.
export const fieldErrorTexts = {
  destination: "Choisissez où enregistrer le ZIP.",
  selfName: "Indiquez votre nom pour reconnaître vos messages dans le ZIP.",
} as const;

/// Whether an export's failure sentence is about its destination folder (which takes no file,
/// or has no room), so that it shows beside the folder.
function isAboutTheFolder(sentence: string): boolean {
  return (
    sentence.startsWith("Parlivo ne peut pas écrire dans ce dossier") ||
    sentence.startsWith("Il n’y a pas assez de place dans ce dossier")
  );
}

/// The services Messages names, in the order the subtitle names them.
const serviceNames = ["iMessage", "SMS", "RCS"] as const;

/// The subtitle of a conversation: its kind and the service of its chats ("Conversation SMS",
/// "Groupe iMessage"), or the services a conversation merged from several joins ("iMessage et
/// SMS"). A service the page does not know is not named.
export function conversationKind(conversation: ConversationSummary): string {
  const services = serviceNames.filter((name) => conversation.services?.includes(name) ?? false);
  const kind = conversation.is_group ? "Groupe" : "Conversation";
  if (services.length === 0) {
    return kind;
  }
  if (services.length === 1) {
    return `${kind} ${services[0]}`;
  }
  return `${services.slice(0, -1).join(", ")} et ${services[services.length - 1]}`;
}

/// The line under the progress bar of an export waiting behind another conversation's.
export const exportWaitingText = "En attente du ZIP en cours…";

/// True in the Mac's window, whose native side offers the share picker and dragging the archive
/// out of the window, and says so before the page loads.
export function hasMacConventions(): boolean {
  return (globalThis as { parlivoMacConventions?: unknown }).parlivoMacConventions === true;
}

/// The last component of a path: the archive's file name.
export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/// The name of the Mac's settings application: "Préférences Système" up to macOS 12, which the
/// native side then tells the page before it loads; "Réglages Système" since.
export function settingsAppName(): string {
  const told = (globalThis as { parlivoSettingsApp?: unknown }).parlivoSettingsApp;
  return typeof told === "string" && told !== "" ? told : "Réglages Système";
}

/// The system the window runs on, as the native side tells the page before it loads: "linux"
/// there; nothing on the Mac.
export function platform(): string {
  const told = (globalThis as { parlivoPlatform?: unknown }).parlivoPlatform;
  return typeof told === "string" ? told : "macos";
}

/// The reveal button's label, naming the application that shows the archive.
export function revealLabel(): string {
  return platform() === "linux" ? "Afficher dans le dossier" : "Afficher dans le Finder";
}

/// The status when the archive's folder could not be shown: no file manager answered, and the
/// folder itself could not be opened.
export const revealFailedText = "Impossible d’ouvrir le dossier du ZIP.";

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

/// How an export call settled: the archive it made, or the sentence of its failure.
type ExportOutcome = { archivePath: string } | { error: string };

/// An export's outcome with the counts of attachments it left out.
interface SettledAlone {
  outcome: ExportOutcome;
  missing: number;
  unreadable: number;
}

/// What an export call makes, whatever its exportId: two calls with the same key make the same
/// ZIP.
function requestKey(args: Omit<NativeCalls["export_conversation"]["args"], "exportId">): string {
  return JSON.stringify([
    args.sourceId ?? "",
    args.conversationId,
    args.conversationName,
    args.selfName,
    args.outputDirectory,
    args.convertMedia,
    args.period ?? null,
  ]);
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
  const position = state.exportsUnderWay.findIndex(
    (underWay) => underWay.conversationId === state.selectedId,
  );
  if (position < 0) {
    return null;
  }
  return position === 0 ? (state.exportProgress ?? exportStarting) : exportStarting;
}

/// True when the selected conversation's export waits behind another conversation's.
export function selectedExportWaits(state: ScreenState): boolean {
  return (
    state.exportsUnderWay.findIndex((underWay) => underWay.conversationId === state.selectedId) > 0
  );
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
  /// Asks whether contacts access was granted in an earlier launch; never prompts.
  loadContactsAccess(): Promise<void>;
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
  /// The native side's outcome of one conversation of the batch under way; ignored otherwise.
  showBatchItem(item: BatchItem): void;
  revealArchive(): Promise<void>;
  /// Offers the system's share picker for the archive made, next to `anchor`.
  shareArchive(anchor: PageRect): Promise<void>;
  /// Lets the press begun on `area` drag the archive made out of the window.
  armArchiveDrag(area: PageRect): Promise<void>;
  selectConversation(id: string): void;
  /// A press on a row: alone, with the add key, or with Shift; `shown` are the rows in view order.
  pressRow(id: string, press: RowPress, shown: ShownRows): void;
  /// Shift with an arrow key, moving the focus from `fromId` to `toId`.
  extendSelection(fromId: string, toId: string, shown: ShownRows): void;
  /// ⌘A or Ctrl+A in the list: every row the search shows.
  selectAllShown(shown: ShownRows): void;
  /// One ZIP per selected conversation, one after another.
  createArchives(): Promise<void>;
  /// Stops the batch: the ZIP under way leaves nothing, no other is started.
  cancelArchives(): Promise<void>;
  /// Shows the batch's ZIPs selected in their folder.
  revealArchives(): Promise<void>;
  setSearchText(searchText: string): void;
  setSelfName(selfName: string): void;
  /// Checks or unchecks the media conversion, kept for the next launches.
  setConvertMedia(convertMedia: boolean): void;
  /// Chooses the part of the selected conversation the next ZIP takes, and asks what it holds.
  setPeriod(period: PeriodChoice): void;
  /// Asks for the Mac's own Messages and the phone backups on this machine.
  loadSources(): Promise<void>;
  /// "Ajouter une sauvegarde…": the folder the user chooses in the picker becomes a source,
  /// and is chosen, when it is a backup; otherwise the status line says why not.
  addBackup(): Promise<void>;
  /// Shows the conversations of source `id`; an encrypted backup still locked asks for its
  /// password first, and one still being made is not chosen.
  chooseSource(id: string): void;
  /// Unlocks the chosen backup with `password`, which goes to the native side and nowhere else.
  unlockSource(password: string): Promise<void>;
  /// "Annuler" during an unlocking: the backup stays locked and its password field free.
  cancelUnlock(): Promise<void>;
  /// Forgets the chosen backup's keys: its conversations go until it is unlocked again.
  lockSource(): Promise<void>;
}

/// Creates the screen's store. Calls may overlap (no control is disabled while one is pending):
/// each applies its own changes to the state current when it settles.
/// `batchDrawInterval`: how long at least between two drawings of a batch's conversation under
/// way, in milliseconds (the tests that look at each step draw every report).
export function createScreenStore(
  bridge: Bridge,
  storage: DirectoryStorage,
  { batchDrawInterval = 50 }: { batchDrawInterval?: number } = {},
): ScreenStore {
  let state = initialState(readStoredDirectory(storage), readStoredConvertMedia(storage));
  const listeners = new Set<() => void>();
  // The exports asked for and not settled, first the one that runs, with the count of missing
  // attachments its events reported. The native side runs them one after another in this order
  // and sends each one's events before its reply, so an event belongs to the first of them.
  // Each has the id the page gave it, by which a cancel reaches it whether it runs or waits; ids
  // only need to differ from those of exports still under way, an earlier load's included.
  const exports: {
    underWay: ExportUnderWay;
    missing: number;
    unreadable: number;
    exportId: string;
    /// For a batch's call: the own export id of the conversation under way in it, by which its
    /// pane's cancel stops that one alone.
    conversationExportId?: string;
    /// For an export asked for on its own: what it makes (`requestKey`), and its outcome.
    alone?: { request: string; settled: Promise<ExportOutcome> };
  }[] = [];
  // The last archive made for each conversation during this launch, offered again whenever its
  // conversation is shown: an export that ended while another conversation was shown included.
  const archives = new Map<string, string>();
  const idPrefix = Date.now().toString(36);
  let exportsAsked = 0;
  // The rows selected, with where a Shift range starts; `state.selectedIds` shows its ids.
  let selection: Selection = noSelection;
  // Set by "Annuler" under a batch: its loop starts no other ZIP.
  let batchCancelled = false;
  // The backup whose unlocking "Annuler" stopped, until that unlocking's call settles.
  let unlockCancelledFor = "";
  let batchExportId = "";
  // Ends the wait of a batch for a conversation's own export when "Annuler" is pressed.
  let stopBatchWait = () => undefined as void;
  // The exports asked for on their own that ended while a batch ran, by what they made: the
  // batch takes such a ZIP for its conversation's rather than make the same one again.
  const madeAloneDuringBatch = new Map<string, SettledAlone>();
  // The batch's call under way: the place in the batch of each of its conversations, their own
  // export ids, and what it does with a conversation's outcome as the native side tells it.
  let batchCall:
    | {
        places: readonly number[];
        exportIds: readonly string[];
        shownPosition: number;
        told: Set<number>;
        onProgress: (place: number) => void;
        onOutcome: (place: number, outcome: ExportOutcome) => void;
      }
    | undefined;

  const update = (changes: Partial<ScreenState>) => {
    state = { ...state, ...changes };
    if (changes.statusText !== undefined) {
      state.statusCount += 1;
      state.statusConversationId = changes.statusConversationId ?? "";
      state.statusIsError = changes.statusIsError ?? false;
    }
    for (const listener of listeners) {
      listener();
    }
  };

  // A batch of small conversations reports thousands of them a second: the page draws the one
  // under way at most once each `batchDrawInterval`, the latest one last, so that a key pressed
  // meanwhile is never queued behind thousands of drawings.
  let batchDrawnAt = -Infinity;
  let batchDrawWaiting: ReturnType<typeof setTimeout> | undefined;
  let batchPending: { call: NonNullable<typeof batchCall>; progress: ExportProgress } | undefined;
  const drawBatchProgress = () => {
    batchDrawWaiting = undefined;
    const pending = batchPending;
    batchPending = undefined;
    if (pending === undefined || batchCall !== pending.call) {
      return;
    }
    batchDrawnAt = performance.now();
    pending.call.onProgress(pending.call.places[pending.call.shownPosition]!);
    update({ exportProgress: pending.progress });
  };
  const showBatchProgress = (call: NonNullable<typeof batchCall>, progress: ExportProgress) => {
    batchPending = { call, progress };
    const wait = batchDrawnAt + batchDrawInterval - performance.now();
    if (wait <= 0) {
      clearTimeout(batchDrawWaiting);
      drawBatchProgress();
    } else if (batchDrawWaiting === undefined) {
      batchDrawWaiting = setTimeout(drawBatchProgress, wait);
    }
  };

  // Only the answer of the last overview asked for is shown, and only under its conversation.
  const askOverview = createOverviewRequests(
    bridge,
    (overview, conversationId) => {
      if (conversationId !== state.selectedId) {
        return;
      }
      update({
        overview,
        ...(overview.status === "ready"
          ? { lastExportText: lastExportText(overview.overview) }
          : {}),
      });
    },
    () => sourceArgument(state.sourceId),
  );
  // Likewise for several rows: only under the selection it was asked for.
  const askSelectionOverview = createSelectionOverviewRequests(
    bridge,
    (overview, ids) => {
      if (ids !== state.selectedIds || ids.size < 2) {
        return;
      }
      update({
        overview,
        ...(overview.status === "ready" && "exported" in overview.overview
          ? { exportedInSelection: overview.overview.exported }
          : {}),
      });
    },
    () => sourceArgument(state.sourceId),
  );
  // The only backup is offered in place of the Mac's missing history once, at launch: chosen
  // back, the Mac's own source then says that it has none.
  let onlyBackupOffered = false;
  const offerOnlyBackup = () => {
    const backup = onlyBackup(state.sources);
    if (
      onlyBackupOffered ||
      backup === undefined ||
      state.sourceId !== macSourceId ||
      !state.historyMissing
    ) {
      return;
    }
    onlyBackupOffered = true;
    store.chooseSource(backup.id);
  };
  // The rows and everything about them go with the source they came from: a conversation of a
  // backup may have the same id as one of the Mac.
  const emptiedList = (): Partial<ScreenState> => {
    selection = noSelection;
    archives.clear();
    askSelectionOverview(noSelection.ids, state.period);
    return {
      conversations: [],
      selectedId: "",
      selectedIds: noSelection.ids,
      archivePath: "",
      searchText: "",
      period: { kind: "all" },
      overview: { status: "none" },
      lastExportText: "",
      exportedInSelection: 0,
      missingAttachments: 0,
      unreadableAttachments: 0,
      accessNeeded: false,
      historyMissing: false,
    };
  };

  // Listings run on the native side without holding the window, and may overlap: each is
  // numbered as it is asked for, and an answer is shown only if no later listing's answer has
  // been shown already.
  let listingsAsked = 0;
  let listingShown = 0;

  const loadConversations = async () => {
    listingsAsked += 1;
    const thisListing = listingsAsked;
    update({ listingUnderWay: true });
    const sourceId = state.sourceId;
    let changes: Partial<ScreenState>;
    try {
      const conversations = await bridge.invoke("list_conversations", sourceArgument(sourceId));
      // Several rows stay selected as long as the listing still has them.
      const severalSelected = selection.ids.size > 1;
      if (severalSelected) {
        selection = keepListed(selection, conversations);
      }
      const stillSelected =
        (severalSelected && selection.ids.size > 0) ||
        conversations.some((conversation) => conversation.id === state.selectedId);
      changes = {
        conversations,
        ...(severalSelected
          ? { selectedIds: selection.ids, selectedId: onlySelectedId(selection.ids) }
          : {}),
        accessNeeded: false,
        historyMissing: false,
        // Asking for a choice already made would only get in the way.
        statusText:
          conversations.length === 0
            ? "Aucune conversation trouvée."
            : stillSelected
              ? ""
              : statusTexts.chooseConversation,
      };
    } catch (error) {
      // A Mac without any Messages history is told so; any other failure means the database
      // could not be read: the access-needed content explains what to do instead of the raw error.
      // A backup's failure is its own sentence: no access to the Mac's Messages would help.
      changes =
        sourceId !== macSourceId
          ? {
              accessNeeded: false,
              historyMissing: false,
              statusText: errorText(error),
              statusIsError: true,
            }
          : error === historyMissingText
            ? { accessNeeded: false, historyMissing: true, statusText: historyMissingText }
            : {
                accessNeeded: true,
                historyMissing: false,
                statusText: "L’accès à Messages est nécessaire pour afficher vos conversations.",
              };
    }
    // The answer about a source no longer chosen only ends its listing.
    if (sourceId !== state.sourceId) {
      changes = {};
    }
    if (thisListing < listingShown) {
      return;
    }
    listingShown = thisListing;
    const selectedBefore = state.selectedIds;
    update({ ...changes, listingUnderWay: listingShown < listingsAsked });
    // Rows gone from the listing leave the selection, whose overview changes with it.
    if (state.selectedIds !== selectedBefore && state.selectedIds.size > 1) {
      askSelectionOverview(state.selectedIds, state.period);
    }
    offerOnlyBackup();
  };

  const store: ScreenStore = {
    getState: () => state,

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    loadConversations,

    async loadContactsAccess() {
      let granted: boolean;
      try {
        granted = await bridge.invoke("contacts_access_granted", {});
      } catch {
        // Not known: the button offers to ask, as it would the first time.
        return;
      }
      if (granted === true && !state.contactsEnabled) {
        update({ contactsEnabled: true });
      }
    },

    async openAccessSettings() {
      try {
        await bridge.invoke("open_messages_access_settings", {});
        update({
          statusText: `Activez Parlivo dans ${quoted("Accès complet au disque")} de ${settingsAppName()}, puis revenez ici.`,
        });
      } catch {
        // The settings application goes by one name in every sentence, that of the button.
        update({ statusText: `Impossible d’ouvrir ${settingsAppName()}.`, statusIsError: true });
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
        update({
          statusText: errorText(error),
          statusIsError: true,
          contactsRequestPending: false,
        });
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
      update({ exportDirectory: chosen, fieldErrors: { ...state.fieldErrors, destination: "" } });
    },

    async createArchive() {
      if (state.selectedId === "") {
        update({ statusText: statusTexts.chooseConversation });
        return;
      }
      // Each field left empty is marked beside itself, all of them at once.
      const fieldErrors: FieldErrors = {
        destination: state.exportDirectory === "" ? fieldErrorTexts.destination : "",
        selfName: isBlank(state.selfName) ? fieldErrorTexts.selfName : "",
      };
      if (fieldErrors.destination !== "" || fieldErrors.selfName !== "") {
        update({ fieldErrors, statusText: "" });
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
        ...sourceArgument(state.sourceId),
      };
      exportsAsked += 1;
      const exportId = `${idPrefix}-${exportsAsked}`;
      const request = requestKey(args);
      const thisExport = {
        underWay: { conversationId: args.conversationId },
        missing: 0,
        unreadable: 0,
        exportId,
        alone: { request, settled: Promise.resolve<ExportOutcome>({ error: "" }) },
      };
      // Kept for a batch running meanwhile before anyone else hears of the outcome, so that a
      // batch waiting for this export finds it.
      const settled = bridge
        .invoke("export_conversation", { ...args, exportId })
        .then(
          (archivePath): ExportOutcome => ({ archivePath }),
          (error: unknown): ExportOutcome => ({ error: errorText(error) }),
        )
        .then((outcome) => {
          if (state.batchExport?.running === true) {
            madeAloneDuringBatch.set(request, {
              outcome,
              missing: thisExport.missing,
              unreadable: thisExport.unreadable,
            });
          }
          return outcome;
        });
      thisExport.alone.settled = settled;
      exports.push(thisExport);
      update({
        statusText: exports.length > 1 ? statusTexts.waiting : statusTexts.creating,
        statusConversationId: args.conversationId,
        fieldErrors: noFieldErrors,
        missingAttachments: 0,
        unreadableAttachments: 0,
        exportsUnderWay: exports.map((entry) => entry.underWay),
        exportProgress: state.exportProgress ?? exportStarting,
      });
      const outcome = await settled;
      exports.splice(exports.indexOf(thisExport), 1);
      if ("archivePath" in outcome) {
        // Heard when the window is behind others or hidden; the system drops it otherwise.
        bridge.notify(statusTexts.ready, fileNameOf(outcome.archivePath)).catch(() => undefined);
        archives.set(args.conversationId, outcome.archivePath);
      }
      const selectedUnderWay = exports.findIndex(
        (entry) => entry.underWay.conversationId === state.selectedId,
      );
      let changes: Partial<ScreenState> = {};
      if (state.selectedId === args.conversationId) {
        changes =
          "archivePath" in outcome
            ? { archivePath: outcome.archivePath, statusText: readyText(outcome.archivePath) }
            : isAboutTheFolder(outcome.error) && state.exportDirectory === args.outputDirectory
              ? {
                  statusText: "",
                  fieldErrors: { ...state.fieldErrors, destination: outcome.error },
                }
              : { statusText: outcome.error, statusIsError: outcome.error !== cancelledText };
        changes.statusConversationId = args.conversationId;
      } else if (selectedUnderWay === 0) {
        // The status line belongs to the conversation shown, whose own export starts now.
        changes = { statusText: statusTexts.creating, statusConversationId: state.selectedId };
      } else if (
        selectedUnderWay < 0 &&
        (state.selectedId === "" || state.statusConversationId !== state.selectedId)
      ) {
        // Another conversation is shown, with no export of its own: the outcome names its
        // conversation, and its archive is not offered under the wrong one. What the shown
        // conversation's own export came to ("Création annulée.", say) stays until the user acts.
        changes = {
          statusText:
            "archivePath" in outcome
              ? readyText(outcome.archivePath, args.conversationName)
              : `${quoted(args.conversationName)}${narrowNoBreakSpace}: ${outcome.error}`,
          statusIsError: !("archivePath" in outcome) && outcome.error !== cancelledText,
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
        .map(async ({ exportId, conversationExportId }) => {
          try {
            await bridge.invoke("cancel_export", { exportId: conversationExportId ?? exportId });
          } catch {
            // The export's own call tells how it ended; a failed request changes nothing.
          }
        });
      await Promise.all(cancels);
    },

    showExportProgress(progress) {
      if (exports.length === 0) {
        return;
      }
      const call = batchCall;
      if (
        call !== undefined &&
        exports[0]?.exportId === batchExportId &&
        progress.position !== undefined &&
        progress.position < call.places.length
      ) {
        if (progress.position !== call.shownPosition) {
          call.shownPosition = progress.position;
          exports[0].conversationExportId = call.exportIds[progress.position];
        }
        showBatchProgress(call, progress);
        return;
      }
      update({ exportProgress: progress });
    },

    showBatchItem(item) {
      const call = batchCall;
      if (
        call === undefined ||
        item.position >= call.places.length ||
        call.told.has(item.position)
      ) {
        return;
      }
      call.told.add(item.position);
      call.onOutcome(
        call.places[item.position]!,
        "archivePath" in item ? { archivePath: item.archivePath } : { error: item.error },
      );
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

    async shareArchive(anchor) {
      try {
        await bridge.shareItem(state.archivePath, anchor);
      } catch {
        // Like the reveal, a convenience whose failure changes nothing.
      }
    },

    async armArchiveDrag(area) {
      try {
        await bridge.armItemDrag(state.archivePath, area);
      } catch {
        // No drag, then: the press stays an ordinary one.
      }
    },

    async revealArchive() {
      const conversationId = state.selectedId;
      try {
        await bridge.revealItemInDir(state.archivePath);
      } catch {
        // The native side has already tried to open the folder itself when no file manager
        // answered: a click that shows nothing says so.
        update({ statusText: revealFailedText, statusConversationId: conversationId });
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
        statusText === undefined ||
        (statusText === state.statusText && state.statusConversationId === id)
          ? {}
          : { statusText, statusConversationId: underWay >= 0 ? id : "" };
      const another = id !== state.selectedId;
      if (selection.ids.size !== 1 || !selection.ids.has(id)) {
        selection = selectOnly(id);
      }
      update({
        selectedId: id,
        selectedIds: selection.ids,
        archivePath: archives.get(id) ?? "",
        missingAttachments: 0,
        unreadableAttachments: 0,
        ...statusChanges,
        exportedInSelection: 0,
        ...(another ? { period: { kind: "all" }, lastExportText: "" } : {}),
      });
      if (another) {
        void askOverview(id, state.period);
      }
    },

    setPeriod(period) {
      update({ period });
      if (state.selectedIds.size > 1) {
        askSelectionOverview(state.selectedIds, period);
      } else {
        void askOverview(state.selectedId, period);
      }
    },

    pressRow(id, press, shown) {
      showSelection(
        press === "only"
          ? selectOnly(id)
          : press === "toggle"
            ? toggleRow(selection, id)
            : selectRange(selection, id, shown),
      );
    },

    extendSelection(fromId, toId, shown) {
      showSelection(extendRange(selection, fromId, toId, shown));
    },

    selectAllShown(shown) {
      showSelection(selectAllShown(selection, shown));
    },

    async createArchives() {
      if (state.batchExport?.running === true) {
        update({ statusText: "Les ZIP de ces conversations sont déjà en cours de création." });
        return;
      }
      const fieldErrors: FieldErrors = {
        destination: state.exportDirectory === "" ? fieldErrorTexts.destination : "",
        selfName: isBlank(state.selfName) ? fieldErrorTexts.selfName : "",
      };
      if (fieldErrors.destination !== "" || fieldErrors.selfName !== "") {
        update({ fieldErrors, statusText: "" });
        return;
      }
      const chosen = state.selectedIds;
      // In the list's order, so that the ZIPs come in the order the user sees the rows.
      const batch = selectedInListOrder(state.conversations, chosen);
      if (batch.length === 0) {
        update({ statusText: statusTexts.chooseConversation });
        return;
      }
      // The period chosen applies to each conversation's ZIP.
      const period = periodArgument(state.period);
      if (period === undefined) {
        update({ statusText: invalidDayText });
        return;
      }
      const common = {
        selfName: trimWhiteSpace(state.selfName),
        outputDirectory: state.exportDirectory,
        convertMedia: state.convertMedia,
        ...period,
        ...sourceArgument(state.sourceId),
      };
      batchCancelled = false;
      madeAloneDuringBatch.clear();
      const stopped = new Promise<undefined>((resolve) => {
        stopBatchWait = () => resolve(undefined);
      });
      const order = new Map(batch.map((conversation, index) => [conversation.id, index + 1]));
      const made: string[] = [];
      const empty: string[] = [];
      const failed: { title: string; sentence: string }[] = [];
      let missing = 0;
      let unreadable = 0;
      const shown = (position: number, running: boolean): BatchExport => ({
        total: batch.length,
        order,
        position,
        conversationId: batch[position - 1]!.id,
        title: batch[position - 1]!.title,
        // Handed over once the batch ends: a copy at each step would cost the square of the
        // count over thousands of conversations.
        archives: running ? [] : made,
        running,
        cancelling: running && batchCancelled,
        forSelection: chosen,
      });
      update({
        statusText: "",
        fieldErrors: noFieldErrors,
        missingAttachments: 0,
        unreadableAttachments: 0,
        batchExport: shown(1, true),
      });
      const argsOf = (conversation: ConversationSummary) => ({
        conversationId: conversation.id,
        conversationName: conversation.title,
        ...common,
      });
      // What became of the conversation at `index` of the batch, told as the native side tells
      // it; `madeByTheBatch` false when its ZIP was made by its own export.
      const settle = (index: number, settled: SettledAlone, madeByTheBatch: boolean) => {
        const conversation = batch[index]!;
        const { outcome } = settled;
        if ("archivePath" in outcome) {
          made.push(outcome.archivePath);
          archives.set(conversation.id, outcome.archivePath);
          missing += settled.missing;
          unreadable += settled.unreadable;
        } else if (outcome.error === nothingToExportText) {
          empty.push(conversation.title);
        } else if (!(outcome.error === cancelledText && batchCancelled)) {
          // A cancel of this one conversation alone (from its own pane) is its outcome; the
          // batch goes on.
          failed.push({ title: conversation.title, sentence: outcome.error });
        }
        // Shown on its own meanwhile, the conversation tells its outcome as its own export would
        // (an export of its own has told it already).
        const shownAlone =
          state.selectedId !== conversation.id || !madeByTheBatch
            ? {}
            : "archivePath" in outcome
              ? { archivePath: outcome.archivePath, statusText: readyText(outcome.archivePath) }
              : { statusText: outcome.error, statusIsError: outcome.error !== cancelledText };
        // Thousands of ZIPs in a row redraw nothing for the conversations not shown: the
        // progress events, a few a second, redraw the batch.
        if (state.selectedId === conversation.id) {
          update({ ...shownAlone, statusConversationId: conversation.id });
        }
      };
      // Through the same queue as a single export, as few calls as can be: one for the whole
      // batch, unless a conversation's own export makes its ZIP or one is asked for meanwhile
      // (the native side then stops after the conversation under way, and the rest follows in a
      // new call behind it).
      let index = 0;
      while (index < batch.length && !batchCancelled) {
        // The same ZIP asked for on its own, under way or made since the batch began: the
        // batch waits for it and takes it as its own, rather than make it a second time as
        // "… (2).zip". One made with other choices (another folder, period or name) is another
        // ZIP, and the batch makes its own.
        const request = requestKey(argsOf(batch[index]!));
        const alone = exports.find((entry) => entry.alone?.request === request)?.alone;
        if (alone !== undefined) {
          batchExportId = "";
          update({ batchExport: shown(index + 1, true) });
          // "Annuler" stops the batch, not the export the user asked for on its own.
          if ((await Promise.race([alone.settled, stopped])) === undefined) {
            break;
          }
        }
        const settledAlone = madeAloneDuringBatch.get(request);
        if (settledAlone !== undefined) {
          settle(index, settledAlone, false);
          index += 1;
          continue;
        }
        // From here up to the next conversation whose ZIP its own export makes.
        const madeAlone = new Set(
          exports.flatMap((entry) => (entry.alone === undefined ? [] : [entry.alone.request])),
        );
        for (const key of madeAloneDuringBatch.keys()) {
          madeAlone.add(key);
        }
        const places: number[] = [index];
        for (let next = index + 1; next < batch.length; next += 1) {
          if (madeAlone.size > 0 && madeAlone.has(requestKey(argsOf(batch[next]!)))) {
            break;
          }
          places.push(next);
        }
        exportsAsked += 1;
        const exportId = `${idPrefix}-${exportsAsked}`;
        const conversations = places.map((place) => {
          exportsAsked += 1;
          return {
            conversationId: batch[place]!.id,
            conversationName: batch[place]!.title,
            exportId: `${idPrefix}-${exportsAsked}`,
          };
        });
        batchExportId = exportId;
        const thisCall = {
          underWay: { conversationId: batch[index]!.id },
          missing: 0,
          unreadable: 0,
          exportId,
          conversationExportId: conversations[0]!.exportId,
        };
        exports.push(thisCall);
        const told = new Set<number>();
        batchCall = {
          places,
          exportIds: conversations.map((conversation) => conversation.exportId),
          shownPosition: 0,
          told,
          onProgress: (place) => {
            thisCall.underWay = { conversationId: batch[place]!.id };
            update({
              exportsUnderWay: exports.map((entry) => entry.underWay),
              batchExport: shown(place + 1, true),
            });
          },
          onOutcome: (place, outcome) =>
            settle(place, { outcome, missing: 0, unreadable: 0 }, true),
        };
        update({
          exportsUnderWay: exports.map((entry) => entry.underWay),
          exportProgress: state.exportProgress ?? exportStarting,
          batchExport: shown(index + 1, true),
        });
        let reply: BatchReply | undefined;
        let failure = "";
        try {
          reply = await bridge.invoke("export_conversations", {
            conversations,
            ...common,
            exportId,
          });
        } catch (error) {
          failure = errorText(error);
        }
        batchCall = undefined;
        exports.splice(exports.indexOf(thisCall), 1);
        const notStarted = reply?.notStartedFrom ?? places.length;
        // A call refused as a whole fails each of its conversations.
        for (let position = 0; reply === undefined && position < places.length; position += 1) {
          if (!told.has(position)) {
            settle(
              places[position]!,
              { outcome: { error: failure }, missing: 0, unreadable: 0 },
              true,
            );
          }
        }
        missing += reply?.missing ?? 0;
        unreadable += reply?.unreadable ?? 0;
        index = notStarted < places.length ? places[notStarted]! : places.at(-1)! + 1;
        update({
          exportsUnderWay: exports.map((entry) => entry.underWay),
          exportProgress: exports.length > 0 ? exportStarting : null,
        });
      }
      batchExportId = "";
      const summary = batchSummaryText({
        made: made.length,
        empty,
        failed,
        cancelled: batchCancelled,
      });
      const last = state.batchExport!;
      bridge.notify(summary, "").catch(() => undefined);
      update({
        statusText: summary,
        statusIsError: failed.length > 0,
        missingAttachments: missing,
        unreadableAttachments: unreadable,
        batchExport: { ...shown(last.position, false), cancelling: false },
      });
      // The exports are remembered now: "since the last export" starts after them.
      if (made.length > 0 && state.selectedIds.size > 1) {
        askSelectionOverview(state.selectedIds, state.period);
      }
    },

    async cancelArchives() {
      if (state.batchExport?.running !== true || batchCancelled) {
        return;
      }
      batchCancelled = true;
      update({ batchExport: { ...state.batchExport, cancelling: true } });
      stopBatchWait();
      if (batchExportId === "") {
        return;
      }
      try {
        await bridge.invoke("cancel_export", { exportId: batchExportId });
      } catch {
        // The export's own call tells how it ended; the batch stops after it either way.
      }
    },

    async revealArchives() {
      const made = state.batchExport?.archives ?? [];
      if (made.length === 0) {
        return;
      }
      try {
        await bridge.revealItemsInDir([...made]);
      } catch {
        update({ statusText: revealFailedText });
      }
    },

    setSearchText(searchText) {
      update({ searchText });
    },

    setConvertMedia(convertMedia) {
      storage.setItem(storedConvertMediaKey, String(convertMedia));
      update({ convertMedia });
    },

    async loadSources() {
      try {
        update({ sources: await bridge.invoke("list_sources", {}) });
      } catch {
        // The Mac's own Messages stay the one source offered.
        return;
      }
      offerOnlyBackup();
    },

    chooseSource(id) {
      const source = state.sources.find((candidate) => candidate.id === id);
      if (id === state.sourceId || source === undefined || source.inProgress === true) {
        return;
      }
      update({
        ...emptiedList(),
        sourceId: id,
        unlockError: "",
        unlockCancelled: false,
        statusText: "",
      });
      if (!isLocked(source)) {
        void loadConversations();
      }
    },

    async unlockSource(password) {
      const sourceId = state.sourceId;
      if (state.unlockingSourceId !== "" || !isLocked(chosenSource(state))) {
        return;
      }
      update({ unlockingSourceId: sourceId, unlockError: "", unlockCancelled: false });
      let failure = "";
      try {
        await bridge.invoke("unlock_source", { sourceId, password });
      } catch (error) {
        failure = errorText(error);
      }
      // An unlocking that ends in spite of "Annuler" (it had just ended) unlocks all the same.
      const cancelled = failure !== "" && unlockCancelledFor === sourceId;
      unlockCancelledFor = "";
      const sources = state.sources.map((source) =>
        source.id === sourceId && failure === "" ? { ...source, unlocked: true } : source,
      );
      const shown = state.sourceId === sourceId;
      update({
        sources,
        unlockingSourceId: "",
        unlockError: shown && !cancelled ? failure : "",
        unlockCancelled: shown && cancelled,
      });
      if (failure === "" && state.sourceId === sourceId) {
        await loadConversations();
      }
    },

    async cancelUnlock() {
      const sourceId = state.unlockingSourceId;
      if (sourceId === "") {
        return;
      }
      unlockCancelledFor = sourceId;
      try {
        await bridge.invoke("cancel_unlock", { sourceId });
      } catch {
        // The unlocking goes on, and its own answer tells how it ends.
        unlockCancelledFor = "";
      }
    },

    async addBackup() {
      let folder: string | null;
      try {
        folder = await bridge.openFolderDialog({
          title: sourceTexts.addBackupTitle,
          directory: true,
          multiple: false,
        });
      } catch {
        // A dialog that fails to open leaves everything as it was; there is nothing to report.
        return;
      }
      if (folder === null) {
        return;
      }
      let added: MessageSource;
      try {
        added = await bridge.invoke("add_source", { folder });
      } catch (error) {
        update({ statusText: errorText(error), statusIsError: true });
        return;
      }
      const known = state.sources.some((source) => source.id === added.id);
      update({
        sources: known
          ? state.sources.map((source) => (source.id === added.id ? added : source))
          : [...state.sources, added],
      });
      store.chooseSource(added.id);
    },

    async lockSource() {
      const sourceId = state.sourceId;
      if (sourceId === macSourceId) {
        return;
      }
      try {
        await bridge.invoke("lock_source", { sourceId });
      } catch (error) {
        update({ statusText: errorText(error), statusIsError: true });
        return;
      }
      const sources = state.sources.map((source) =>
        source.id === sourceId ? { ...source, unlocked: false } : source,
      );
      update(
        state.sourceId === sourceId ? { ...emptiedList(), sources, statusText: "" } : { sources },
      );
    },

    setSelfName(selfName) {
      const fixed = state.fieldErrors.selfName !== "" && !isBlank(selfName);
      update(
        fixed ? { selfName, fieldErrors: { ...state.fieldErrors, selfName: "" } } : { selfName },
      );
    },
  };

  // Shows a new selection: one row as a click on it does, none or several in place of the
  // single conversation, with the status about a conversation's export making way.
  const showSelection = (next: Selection) => {
    selection = next;
    const only = onlySelectedId(next.ids);
    if (only !== "") {
      store.selectConversation(only);
      return;
    }
    const aboutOne =
      state.statusConversationId !== "" || state.statusText === statusTexts.chooseConversation;
    update({
      selectedId: "",
      selectedIds: next.ids,
      archivePath: "",
      // One conversation's last export says nothing of the others'.
      lastExportText: "",
      ...(state.selectedId !== "" ? { exportedInSelection: 0 } : {}),
      ...(aboutOne ? { statusText: "", missingAttachments: 0, unreadableAttachments: 0 } : {}),
    });
    askSelectionOverview(next.ids, state.period);
  };

  return store;
}
