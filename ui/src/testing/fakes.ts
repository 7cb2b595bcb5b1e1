import type {
  ApplicationCommand,
  Bridge,
  ConversationOverview,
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
export function createFakeBridge(responders: FakeResponders = {}): FakeBridge {
  const current: Required<FakeResponders> = { ...defaultResponders, ...responders };
  const calls: RecordedCall[] = [];
  return {
    calls,
    respond(changes) {
      Object.assign(current, changes);
    },
    async invoke(command, args) {
      calls.push({ command, args });
      const responder = current[command] as unknown as Responder<typeof command>;
      return responder(args);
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
