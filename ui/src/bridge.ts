import exportPhaseNames from "./exportPhases.json";

/// One conversation of the list, as the native side describes it.
export interface ConversationSummary {
  id: string;
  title: string;
  is_group: boolean;
  /// Every handle of the conversation, a group's members included; the search finds the
  /// conversation by any of them, whatever its title shows.
  addresses?: string[];
  /// The service of each chat the conversation lists ("iMessage", "SMS", "RCS").
  services?: string[];
}

/// Where conversations are read from, as `list_sources` describes it: the Mac's own Messages
/// ("mac") or a phone backup ("backup:<folder>", or "added-backup:<n>" for one the user added
/// from another folder) with its device name, its last backup's local
/// date-time "YYYY-MM-DDTHH:MM:SS" and whether it is encrypted, unlocked or still being made.
export interface MessageSource {
  id: string;
  name: string;
  date?: string;
  system?: string;
  encrypted?: boolean;
  unlocked?: boolean;
  inProgress?: boolean;
}

/// Names the source of a call; left out for the Mac's own Messages.
export type SourceArgument = { sourceId?: string };

/// Where an element is on the page, in CSS pixels from the top-left corner of the view.
export interface PageRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/// The part of a conversation an export takes: "new" (since the last export) or local calendar
/// days "YYYY-MM-DD", both included, either one left out for no bound; absent: the whole history.
export type ExportPeriod = "new" | { from?: string; to?: string };

/// What an export of the conversation and period would hold; local date-times
/// "YYYY-MM-DDTHH:MM:SS". `notice` says that the period had to start from a date.
export interface ConversationOverview {
  messages: number;
  first: string | null;
  last: string | null;
  media: number;
  mediaBytes: number;
  missing: number;
  unreadable: number;
  lastExport: { at: string; through: string } | null;
  notice?: string;
}

/// What the exports of several conversations would hold together, one ZIP each: every count
/// summed, the first and last of all their messages, `lastExport` the latest of theirs, and how
/// many of them were `exported` before.
export interface SelectionOverview extends ConversationOverview {
  conversations: number;
  exported: number;
}

/// Options of the shell's open dialog; with `directory` true it is a folder picker.
export interface OpenDialogOptions {
  title: string;
  directory: boolean;
  multiple: boolean;
  defaultPath?: string;
}

/// Every native call the page may make: its arguments and the result it settles with.
export interface NativeCalls {
  list_conversations: { args: SourceArgument; result: ConversationSummary[] };
  list_sources: { args: Record<string, never>; result: MessageSource[] };
  /// `folder` is one the user chose in the folder picker; the result is its entry as
  /// `list_sources` gives it.
  add_source: { args: { folder: string }; result: MessageSource };
  /// The password goes to the native side in this call only. The call settles once the backup is
  /// unlocked, or at once with "Déverrouillage annulé." after `cancel_unlock` names it.
  unlock_source: { args: { sourceId: string; password: string }; result: null };
  cancel_unlock: { args: { sourceId: string }; result: null };
  lock_source: { args: { sourceId: string }; result: null };
  contacts_access_granted: { args: Record<string, never>; result: boolean };
  request_contacts_access: { args: Record<string, never>; result: null };
  open_messages_access_settings: { args: Record<string, never>; result: null };
  /// `exportId` is the page's own name for one export, by which `cancel_export` reaches it.
  export_conversation: {
    args: {
      conversationId: string;
      conversationName: string;
      selfName: string;
      outputDirectory: string;
      convertMedia: boolean;
      exportId: string;
      period?: ExportPeriod;
      sourceId?: string;
    };
    result: string;
  };
  /// The ZIP of each of several conversations, one job of the export queue: each exactly the
  /// archive its own export gives. `exportId` names the batch, each conversation's its own
  /// export within it (a cancel by it stops that one alone).
  export_conversations: {
    args: {
      conversations: { conversationId: string; conversationName: string; exportId: string }[];
      selfName: string;
      outputDirectory: string;
      convertMedia: boolean;
      exportId: string;
      period?: ExportPeriod;
      sourceId?: string;
    };
    result: BatchReply;
  };
  /// `requestId` grows with each request of the page, so that the native side stops older ones.
  describe_conversation: {
    args: { conversationId: string; period?: ExportPeriod; requestId: number; sourceId?: string };
    result: ConversationOverview;
  };
  /// The same for several conversations at once, numbered apart.
  describe_conversations: {
    args: {
      conversationIds: string[];
      period?: ExportPeriod;
      requestId: number;
      sourceId?: string;
    };
    result: SelectionOverview;
  };
  cancel_export: { args: { exportId: string }; result: null };
  "dialog:open": { args: { options: OpenDialogOptions }; result: string | null };
  "dialog:message": { args: { message: string; title?: string }; result: null };
  "dialog:save": {
    args: { options: { title?: string; defaultPath?: string } };
    result: string | null;
  };
  "opener:reveal_item_in_dir": { args: { paths: string[] }; result: null };
  "opener:open_url": { args: { url: string }; result: null };
  "opener:share_item": { args: { path: string; rect: PageRect }; result: null };
  "opener:drag_item": { args: { path: string; rect: PageRect }; result: null };
  "app:notify": { args: { title: string; body: string }; result: null };
  "app:name": { args: Record<string, never>; result: string };
  "app:version": { args: Record<string, never>; result: string };
}

export type NativeCall = keyof NativeCalls;

/// The commands of the application itself (the others are shell services).
export type ApplicationCommand =
  | "list_conversations"
  | "list_sources"
  | "add_source"
  | "unlock_source"
  | "cancel_unlock"
  | "lock_source"
  | "contacts_access_granted"
  | "request_contacts_access"
  | "open_messages_access_settings"
  | "export_conversation"
  | "export_conversations"
  | "describe_conversation"
  | "describe_conversations"
  | "cancel_export";

/// The steps of an export, in their order, as the native side names them in its progress
/// events. The native side's own test reads the same table, so the two cannot drift apart.
export const exportPhases = exportPhaseNames as readonly ExportPhase[];
export type ExportPhase = "reading" | "copying" | "converting" | "writing";

/// How far the running export is: reading the conversation, copying `done` of `total` media
/// files, converting `done` of `total` of them, or writing `done` of `total` bytes of the archive.
export interface ExportProgress {
  phase: ExportPhase;
  done: number;
  total: number;
  /// Within a batch: the place, from 0, of the conversation this report is about.
  position?: number;
}

/// One conversation of a batch whose outcome is final: the archive it made, or the sentence of
/// why it made none. `position` is its place, from 0, in the batch's call.
export type BatchItem =
  { position: number; archivePath: string } | { position: number; error: string };

/// What a batch's call answers once it ends.
export interface BatchReply {
  /// The archives made, in the batch's order.
  archives: string[];
  /// The positions of the conversations with nothing to export.
  nothingToExport: number[];
  /// The conversations whose export failed (a cancel of the batch not counted).
  failed: { position: number; error: string }[];
  /// Attachments of the archives made that were not on this Mac, and that could not be read.
  missing: number;
  unreadable: number;
  cancelled: boolean;
  /// Where the batch stopped to let an export asked for meanwhile take its turn: the first
  /// position not started (the count of conversations when every one was).
  notStartedFrom: number;
}

/// What the page does with the events the native side sends during an export.
export interface ExportEventListeners {
  progress(progress: ExportProgress): void;
  /// `count` attachments of the finished export were not on this Mac.
  missing(count: number): void;
  /// `count` attachments of the finished export were on this Mac but could not be read.
  unreadable(count: number): void;
  /// A conversation of the batch under way is done.
  batchItem(item: BatchItem): void;
}

function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

function readProgress(detail: unknown): ExportProgress | undefined {
  if (typeof detail !== "object" || detail === null) {
    return undefined;
  }
  const { phase, done, total } = detail as Record<string, unknown>;
  if (
    typeof phase !== "string" ||
    !(exportPhases as readonly string[]).includes(phase) ||
    !isCount(done) ||
    !isCount(total)
  ) {
    return undefined;
  }
  const { position } = detail as Record<string, unknown>;
  if (position !== undefined && !isCount(position)) {
    return undefined;
  }
  return {
    phase: phase as ExportProgress["phase"],
    done,
    total,
    ...(position === undefined ? {} : { position }),
  };
}

function readBatchItem(detail: unknown): BatchItem | undefined {
  if (typeof detail !== "object" || detail === null) {
    return undefined;
  }
  const { position, archivePath, error } = detail as Record<string, unknown>;
  if (!isCount(position)) {
    return undefined;
  }
  if (typeof archivePath === "string") {
    return { position, archivePath };
  }
  return typeof error === "string" ? { position, error } : undefined;
}

/// Passes the native side's export events ("parlivo:export-progress", "parlivo:export-missing",
/// "parlivo:export-unreadable" and "parlivo:export-batch-item", dispatched on `target`) to
/// `listeners`, dropping any whose detail
/// is not what they expect. Returns the function that stops listening.
export function listenToExportEvents(
  target: EventTarget,
  listeners: ExportEventListeners,
): () => void {
  const onProgress = (event: Event) => {
    const progress = readProgress((event as CustomEvent<unknown>).detail);
    if (progress !== undefined) {
      listeners.progress(progress);
    }
  };
  const countListener = (listener: (count: number) => void) => (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    const count =
      typeof detail === "object" && detail !== null
        ? (detail as Record<string, unknown>).count
        : undefined;
    if (isCount(count)) {
      listener(count);
    }
  };
  const onMissing = countListener((count) => listeners.missing(count));
  const onUnreadable = countListener((count) => listeners.unreadable(count));
  const onBatchItem = (event: Event) => {
    const item = readBatchItem((event as CustomEvent<unknown>).detail);
    if (item !== undefined) {
      listeners.batchItem(item);
    }
  };
  target.addEventListener("parlivo:export-progress", onProgress);
  target.addEventListener("parlivo:export-missing", onMissing);
  target.addEventListener("parlivo:export-unreadable", onUnreadable);
  target.addEventListener("parlivo:export-batch-item", onBatchItem);
  return () => {
    target.removeEventListener("parlivo:export-progress", onProgress);
    target.removeEventListener("parlivo:export-missing", onMissing);
    target.removeEventListener("parlivo:export-unreadable", onUnreadable);
    target.removeEventListener("parlivo:export-batch-item", onBatchItem);
  };
}

/// What the screen needs from the native side; tests give a fake.
export interface Bridge {
  invoke<C extends ApplicationCommand>(
    command: C,
    args: NativeCalls[C]["args"],
  ): Promise<NativeCalls[C]["result"]>;
  /// Shows the folder picker; the chosen path, or null when the user cancels.
  openFolderDialog(options: OpenDialogOptions): Promise<string | null>;
  /// Shows `path` selected in its folder.
  revealItemInDir(path: string): Promise<void>;
  /// Shows every one of `paths` selected in its folder, all at once where the file manager can.
  revealItemsInDir(paths: string[]): Promise<void>;
  /// Offers the system's share picker for the file at `path`, next to `anchor` (macOS).
  shareItem(path: string, anchor: PageRect): Promise<void>;
  /// Lets the press begun on `area` drag the file at `path` out of the window (macOS).
  armItemDrag(path: string, area: PageRect): Promise<void>;
  /// A system notification, shown only while the window is not in front.
  notify(title: string, body: string): Promise<void>;
}

/// The script message handler that WebKit installs for the native side; its reply is a JSON text.
interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { parlivo?: ScriptMessageHandler } };
  }
}

type Reply = { ok: unknown } | { error: unknown };

/// Reads the native side's JSON reply text; undefined when it is not a reply.
function parseReply(replyText: unknown): Reply | undefined {
  if (typeof replyText !== "string") {
    return undefined;
  }
  let reply: unknown;
  try {
    reply = JSON.parse(replyText);
  } catch {
    return undefined;
  }
  const isReply =
    typeof reply === "object" && reply !== null && ("ok" in reply || "error" in reply);
  return isReply ? (reply as Reply) : undefined;
}

/// Sends one call to the native side. Resolves with its result, or rejects with its error value
/// as sent (the French sentence itself, not an Error).
export async function invoke<C extends NativeCall>(
  command: C,
  args: NativeCalls[C]["args"],
): Promise<NativeCalls[C]["result"]> {
  const handler = window.webkit?.messageHandlers?.parlivo;
  if (handler === undefined) {
    throw "Le pont vers l’application est indisponible.";
  }
  const reply = parseReply(await handler.postMessage(JSON.stringify({ command, args })));
  if (reply === undefined) {
    throw "Réponse inattendue de l’application.";
  }
  if ("error" in reply) {
    throw reply.error;
  }
  return reply.ok as NativeCalls[C]["result"];
}

/// Opens the shell's open dialog.
export function openDialog(options: OpenDialogOptions): Promise<string | null> {
  return invoke("dialog:open", { options });
}

/// Asks the shell's opener to show each path selected in its folder.
export async function revealItemInDir(paths: string[]): Promise<void> {
  await invoke("opener:reveal_item_in_dir", { paths });
}

/// The bridge of the running application.
export const nativeBridge: Bridge = {
  invoke: (command, args) => invoke(command, args),
  openFolderDialog: openDialog,
  revealItemInDir: (path) => revealItemInDir([path]),
  revealItemsInDir: revealItemInDir,
  shareItem: async (path, rect) => {
    await invoke("opener:share_item", { path, rect });
  },
  armItemDrag: async (path, rect) => {
    await invoke("opener:drag_item", { path, rect });
  },
  notify: async (title, body) => {
    await invoke("app:notify", { title, body });
  },
};
