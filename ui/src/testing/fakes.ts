import type {
  ApplicationCommand,
  BatchItem,
  BatchReply,
  Bridge,
  ConversationOverview,
  ExportProgress,
  NativeCalls,
  OpenDialogOptions,
} from "../bridge";
import type { DirectoryStorage } from "../state";

type Responder<C extends ApplicationCommand> = (
  args: NativeCalls[C]["args"],
) => NativeCalls[C]["result"] | Promise<NativeCalls[C]["result"]>;

/// How the fake native side answers; a responder that throws makes the call fail with that value.
export type FakeResponders = { [C in ApplicationCommand]?: Responder<C> } & {
  folderDialog?: (options: OpenDialogOptions) => string | null | Promise<string | null>;
  reveal?: (path: string) => void | Promise<void>;
};

/// One call the page made, in order.
export interface RecordedCall {
  command: string;
  args: unknown;
}

export interface FakeBridge extends Bridge {
  calls: RecordedCall[];
  /// Replaces some of the answers for the calls that follow.
  respond(responders: FakeResponders): void;
  /// Where the events of a batch go, as the window's listeners pass them on (the store).
  events?: {
    showExportProgress(progress: ExportProgress): void;
    showBatchItem(item: BatchItem): void;
  };
  /// Attachments the conversation under way in the fake's batch leaves out, counted in its reply.
  leaveOut(missing: number, unreadable: number): void;
}

/// One conversation's export as the native side made it, on its own or within a batch: the
/// arguments its own export_conversation call would have.
export type MadeExport = NativeCalls["export_conversation"]["args"];

/// Every conversation's export the page asked for, in order: the export_conversation calls, and
/// each conversation of an export_conversations call as the fake's batch starts it.
export function exportsMade(bridge: FakeBridge): MadeExport[] {
  return bridge.calls.flatMap((call) =>
    call.command === "export_conversation" || call.command === "batch:conversation"
      ? [call.args as MadeExport]
      : [],
  );
}

/// The overview of a conversation that holds nothing.
export const emptyOverview: ConversationOverview = {
  messages: 0,
  first: null,
  last: null,
  media: 0,
  mediaBytes: 0,
  missing: 0,
  unreadable: 0,
  lastExport: null,
};

const defaultResponders: Required<FakeResponders> = {
  list_conversations: () => [],
  list_sources: () => [{ id: "mac", name: "Messages sur ce Mac" }],
  add_source: () => {
    throw "Ce dossier n’est pas une sauvegarde d’iPhone lisible.";
  },
  unlock_source: () => null,
  cancel_unlock: () => null,
  lock_source: () => null,
  contacts_access_granted: () => false,
  request_contacts_access: () => null,
  open_messages_access_settings: () => null,
  export_conversation: () => "/Users/ana/Exports/Parlivo — Conversation.zip",
  // Replaced by the bridge's own batch, which exports each through export_conversation's.
  export_conversations: () => {
    throw "Aucun lot.";
  },
  cancel_export: () => null,
  describe_conversation: () => emptyOverview,
  describe_conversations: ({ conversationIds }) => ({
    ...emptyOverview,
    conversations: conversationIds.length,
    exported: 0,
  }),
  folderDialog: () => null,
  reveal: () => undefined,
};

/// A native side that records each call and answers from `responders`.
///
/// Unless a test gives its own, export_conversations does what the native side does: it exports
/// each conversation one after another as export_conversation's responder answers for it (each
/// recorded as a "batch:conversation" call), sends its outcome to `events`, and stops after the
/// one under way when an export_conversation call is waiting meanwhile.
export function createFakeBridge(responders: FakeResponders = {}): FakeBridge {
  const current: Required<FakeResponders> = { ...defaultResponders, ...responders };
  const calls: RecordedCall[] = [];
  let exportsWaiting = 0;
  let leftOut = { missing: 0, unreadable: 0 };
  const cancelled = new Set<string>();
  const bridge: FakeBridge = {
    calls,
    leaveOut(missing, unreadable) {
      leftOut.missing += missing;
      leftOut.unreadable += unreadable;
    },
    respond(changes) {
      Object.assign(current, changes);
    },
    async invoke(command, args) {
      calls.push({ command, args });
      if (command === "cancel_export") {
        cancelled.add((args as NativeCalls["cancel_export"]["args"]).exportId);
      }
      if (
        command === "export_conversations" &&
        current.export_conversations === defaultResponders.export_conversations
      ) {
        return runBatch(args as NativeCalls["export_conversations"]["args"]) as never;
      }
      const responder = current[command] as unknown as Responder<typeof command>;
      if (command !== "export_conversation") {
        return responder(args);
      }
      exportsWaiting += 1;
      try {
        return await responder(args);
      } finally {
        exportsWaiting -= 1;
      }
    },
    async openFolderDialog(options) {
      calls.push({ command: "dialog:open", args: { options } });
      return current.folderDialog(options);
    },
    async revealItemInDir(path) {
      calls.push({ command: "opener:reveal_item_in_dir", args: { paths: [path] } });
      await current.reveal(path);
    },
    async revealItemsInDir(paths) {
      calls.push({ command: "opener:reveal_item_in_dir", args: { paths } });
      for (const path of paths) {
        await current.reveal(path);
      }
    },
    async shareItem(path, rect) {
      calls.push({ command: "opener:share_item", args: { path, rect } });
    },
    async armItemDrag(path, rect) {
      calls.push({ command: "opener:drag_item", args: { path, rect } });
    },
    async notify(title, body) {
      calls.push({ command: "app:notify", args: { title, body } });
    },
  };
  const runBatch = async (args: NativeCalls["export_conversations"]["args"]) => {
    const { conversations, ...shared } = args;
    const reply: BatchReply = {
      archives: [],
      nothingToExport: [],
      failed: [],
      missing: 0,
      unreadable: 0,
      cancelled: false,
      notStartedFrom: conversations.length,
    };
    const waitingBefore = exportsWaiting;
    leftOut = { missing: 0, unreadable: 0 };
    for (const [position, conversation] of conversations.entries()) {
      if (position > 0 && exportsWaiting > waitingBefore) {
        reply.notStartedFrom = position;
        break;
      }
      const one: MadeExport = { ...shared, ...conversation };
      calls.push({ command: "batch:conversation", args: one });
      bridge.events?.showExportProgress({ phase: "reading", done: 0, total: 0, position });
      let item: BatchItem;
      try {
        item = { position, archivePath: await current.export_conversation(one) };
        reply.archives.push(item.archivePath);
        reply.missing += leftOut.missing;
        reply.unreadable += leftOut.unreadable;
      } catch (error) {
        const sentence = typeof error === "string" ? error : String(error);
        item = { position, error: sentence };
        if (sentence === "Cette conversation ne contient aucun message ou média exportable.") {
          reply.nothingToExport.push(position);
        } else if (!(sentence === "Création annulée." && cancelled.has(args.exportId))) {
          reply.failed.push({ position, error: sentence });
        }
      }
      leftOut = { missing: 0, unreadable: 0 };
      bridge.events?.showBatchItem(item);
      if (cancelled.has(args.exportId)) {
        reply.cancelled = true;
        reply.notStartedFrom = position + 1;
        break;
      }
    }
    return reply;
  };
  return bridge;
}

/// An in-memory local storage whose content tests can read.
export function createMemoryStorage(initial: Record<string, string> = {}): DirectoryStorage & {
  values: Map<string, string>;
} {
  const values = new Map(Object.entries(initial));
  return {
    values,
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
    removeItem: (key) => void values.delete(key),
  };
}

/// A promise settled by hand, to hold a native call open while others run.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((settle, fail) => {
    resolve = settle;
    reject = fail;
  });
  return { promise, resolve, reject };
}
