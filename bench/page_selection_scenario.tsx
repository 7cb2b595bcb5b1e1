// The page's own list, selection and search, drawn by Preact into the document the benchmark's
// driver (page_selection.mjs) provides, with a native side that answers at once. Each step
// returns the milliseconds from the event to the page drawn again.
import { render } from "preact";
import { App } from "../ui/src/App";
import type {
  Bridge,
  ConversationSummary,
  NativeCalls,
} from "../ui/src/bridge";
import { createScreenStore } from "../ui/src/state";
import { createMemoryStorage, emptyOverview } from "../ui/src/testing/fakes";
import { giveConversationListAHeight } from "../ui/src/testing/layout";

/// Every answer the page may wait for, right away; nothing is recorded, so that the heap holds
/// only what the page keeps.
function answeringBridge(conversations: ConversationSummary[]): Bridge {
  const answers: { [C in keyof NativeCalls]?: unknown } = {
    list_conversations: conversations,
    list_sources: [{ id: "mac", name: "Messages sur ce Mac" }],
    contacts_access_granted: false,
    describe_conversation: emptyOverview,
  };
  return {
    invoke: async (command, args) => {
      if (command === "describe_conversations") {
        const ids = (args as NativeCalls["describe_conversations"]["args"])
          .conversationIds;
        return {
          ...emptyOverview,
          conversations: ids.length,
          exported: 0,
        };
      }
      return answers[command] ?? null;
    },
    openFolderDialog: async () => null,
    revealItemInDir: async () => undefined,
    revealItemsInDir: async () => undefined,
    shareItem: async () => undefined,
    armItemDrag: async () => undefined,
    notify: async () => undefined,
  } as Bridge;
}

/// Node's turn of its event loop after the pending microtasks.
const { setImmediate } = globalThis as unknown as {
  setImmediate: (callback: () => void) => void;
};

/// After the event's own work: Preact draws in microtasks, the list's layout effects with it.
function drawn(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve));
}

export interface Page {
  selectedCount(): number;
  /// A click on the `index`-th row in view, alone or with Ctrl.
  click(index: number, withCtrl: boolean): Promise<number>;
  /// Ctrl+A in the list.
  selectAll(): Promise<number>;
  /// One letter typed into the empty search field; the search is emptied afterwards, untimed.
  keystroke(letter: string): Promise<number>;
}

export async function openPage(
  conversations: ConversationSummary[],
): Promise<Page> {
  giveConversationListAHeight();
  (globalThis as { parlivoPlatform?: string }).parlivoPlatform = "linux";
  const store = createScreenStore(
    answeringBridge(conversations),
    createMemoryStorage({ "marvek-export-path": "/tmp" }),
  );
  const root = document.createElement("div");
  const rows = () => [
    ...root.querySelectorAll<HTMLElement>('[role="option"][data-id]'),
  ];
  document.body.append(root);
  render(<App store={store} />, root);
  // Preact runs effects, the store's subscriptions among them, after the next frame.
  const frames = () => new Promise((resolve) => setTimeout(resolve, 200));
  await frames();
  await store.loadConversations();
  await frames();
  if (rows().length === 0) {
    throw new Error(`no row drawn of ${store.getState().conversations.length}`);
  }
  const timed = async (act: () => void) => {
    const started = performance.now();
    act();
    await drawn();
    return performance.now() - started;
  };
  const search = () =>
    root.querySelector<HTMLInputElement>(".search-field input")!;
  return {
    selectedCount: () => store.getState().selectedIds.size,
    click: (index, withCtrl) =>
      timed(() => {
        const row = rows()[index]!;
        row.dispatchEvent(
          new MouseEvent("mousedown", {
            bubbles: true,
            button: 0,
            ctrlKey: withCtrl,
          }),
        );
        row.dispatchEvent(
          new MouseEvent("click", {
            bubbles: true,
            detail: 1,
            ctrlKey: withCtrl,
          }),
        );
      }),
    selectAll: () =>
      timed(() => {
        const row = root.querySelector<HTMLElement>(
          '[role="option"][tabindex="0"]',
        )!;
        row.dispatchEvent(
          new KeyboardEvent("keydown", {
            bubbles: true,
            key: "a",
            ctrlKey: true,
          }),
        );
      }),
    keystroke: async (letter) => {
      const field = search();
      const took = await timed(() => {
        field.value = letter;
        field.dispatchEvent(new InputEvent("input", { bubbles: true }));
      });
      field.value = "";
      field.dispatchEvent(new InputEvent("input", { bubbles: true }));
      await drawn();
      return took;
    },
  };
}
