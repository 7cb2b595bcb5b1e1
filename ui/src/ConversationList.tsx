import {
  defaultRangeExtractor,
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
  type Range,
} from "@tanstack/virtual-core";
import { memo } from "preact/compat";
import { useCallback, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import type { ConversationSummary } from "./bridge";
import { showWholeTextWhenCut } from "./cutText";
import {
  foldForSearch,
  listedConversations,
  matchingConversations,
  type ListedConversation,
} from "./search";
import { waitsInBatch, type BatchExport } from "./batchExport";
import type { RowPress } from "./selection";
import {
  avatarInitial,
  conversationKind,
  platform,
  type ExportUnderWay,
  type ScreenStore,
} from "./state";
import { trimWhiteSpace } from "./text";

/// Every row has this height: a 35 px avatar between 10 px of padding above and below. Fixed so
/// that where a row goes is known without drawing it.
export const rowHeight = 55;
/// Room above the first row and below the last for the focus outline, drawn outside the row.
const listEdge = 4;
/// Rows drawn beyond each edge of the view, so that a short scroll shows rows at once.
const overscan = 8;
/// Letters typed within this many milliseconds of each other make one type-ahead search.
const typeAheadPause = 700;

interface ConversationListProps {
  store: ScreenStore;
  conversations: readonly ConversationSummary[];
  searchText: string;
  selectedId: string;
  /// Every selected row, `selectedId` or several.
  selectedIds: ReadonlySet<string>;
  accessNeeded: boolean;
  /// The exports asked for and not settled, the running one first.
  exportsUnderWay: readonly ExportUnderWay[];
  /// The ZIPs of several conversations being made, whose rows still to come wait.
  batchExport: BatchExport | null;
}

/// Where a conversation's export stands, as its row tells it.
type RowExport = "running" | "waiting" | undefined;

/// A virtualizer bound to the list element, redrawing the component when its range changes.
function useListVirtualizer(
  listRef: { current: HTMLDivElement | null },
  count: number,
  keyOf: (index: number) => string,
  alwaysDrawn: number,
) {
  const [, redraw] = useReducer((generation: number) => generation + 1, 0);
  const options = {
    count,
    getScrollElement: () => listRef.current,
    estimateSize: () => rowHeight,
    getItemKey: keyOf,
    overscan,
    paddingStart: listEdge,
    paddingEnd: listEdge,
    scrollPaddingStart: listEdge,
    scrollPaddingEnd: listEdge,
    // The row that holds the list's Tab stop stays in the document wherever the list is
    // scrolled, so that Tab still reaches the list and a focused row keeps its focus.
    rangeExtractor: (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      if (alwaysDrawn < 0 || drawn.includes(alwaysDrawn)) {
        return drawn;
      }
      return alwaysDrawn < (drawn[0] ?? 0) ? [alwaysDrawn, ...drawn] : [...drawn, alwaysDrawn];
    },
    observeElementRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    onChange: () => redraw(0),
  };
  const [virtualizer] = useState(() => new Virtualizer<HTMLDivElement, HTMLDivElement>(options));
  virtualizer.setOptions(options);
  useLayoutEffect(() => virtualizer._didMount(), [virtualizer]);
  useLayoutEffect(() => virtualizer._willUpdate());
  return virtualizer;
}

/// Where a navigation key moves the list's focus from `index`, or undefined for other keys.
function targetOf(key: string, index: number, count: number, pageRows: number): number | undefined {
  switch (key) {
    case "ArrowDown":
      return Math.min(index + 1, count - 1);
    case "ArrowUp":
      return Math.max(index - 1, 0);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "PageDown":
      return Math.min(index + pageRows, count - 1);
    case "PageUp":
      return Math.max(index - pageRows, 0);
    default:
      return undefined;
  }
}

/// The key that adds a row to the selection or removes it: ⌘ on the Mac, Ctrl elsewhere, where
/// the Mac's Ctrl-click is the secondary click.
function holdsAddKey(event: MouseEvent | KeyboardEvent): boolean {
  return platform() === "linux" ? event.ctrlKey : event.metaKey;
}

/// What a press with the mouse does to the selection, by the keys held.
function pressOf(event: MouseEvent): RowPress {
  return event.shiftKey ? "range" : holdsAddKey(event) ? "toggle" : "only";
}

/// The first entry from `from` on, going round, whose title starts with `typed` as the search
/// compares text; -1 when none does.
function typeAheadTarget(
  visible: readonly ListedConversation[],
  typed: string,
  from: number,
): number {
  const prefix = foldForSearch(typed);
  for (let step = 0; step < visible.length; step += 1) {
    const index = (from + step) % visible.length;
    if (trimWhiteSpace(visible[index]!.foldedTitle).startsWith(prefix)) {
      return index;
    }
  }
  return -1;
}

/// The conversation list, a list box of options. Only the rows in view, a few around them and
/// the row holding the Tab stop are in the document, placed where they fall in the whole list,
/// whose full height the list's scroll bar reflects; each tells its place in the whole list, so
/// that a screen reader gives the true count. The list is a single Tab stop: the arrow keys,
/// Home, End and Page Up/Down move between rows, typed letters move to the next row whose title
/// starts with them, Enter or Space selects the focused one.
export function ConversationList({
  store,
  conversations,
  searchText,
  selectedId,
  selectedIds,
  accessNeeded,
  exportsUnderWay,
  batchExport,
}: ConversationListProps) {
  const visible = useMemo(
    () => matchingConversations(listedConversations(conversations), searchText),
    [conversations, searchText],
  );
  const rowExports = useMemo(() => {
    const states = new Map<string, RowExport>();
    exportsUnderWay.forEach(({ conversationId }, position) =>
      states.set(conversationId, position === 0 ? "running" : "waiting"),
    );
    return states;
  }, [exportsUnderWay]);
  const listRef = useRef<HTMLDivElement>(null);
  // The row last focused or clicked; it keeps the Tab stop while it stays in the list.
  const [activeId, setActiveId] = useState("");
  const focusActiveRow = useRef(false);
  const typeAhead = useRef({ typed: "", at: 0 });

  const tabStop = useMemo(() => {
    for (const id of [activeId, selectedId]) {
      const index = id === "" ? -1 : visible.findIndex((entry) => entry.conversation.id === id);
      if (index >= 0) {
        return index;
      }
    }
    return visible.length > 0 ? 0 : -1;
  }, [visible, activeId, selectedId]);

  const virtualizer = useListVirtualizer(
    listRef,
    visible.length,
    (index) => visible[index]!.conversation.id,
    tabStop,
  );

  useLayoutEffect(() => {
    if (focusActiveRow.current) {
      focusActiveRow.current = false;
      listRef.current?.querySelector<HTMLElement>('[role="option"][tabindex="0"]')?.focus();
    }
  }, [tabStop]);

  const moveTo = (target: number) => {
    virtualizer.scrollToIndex(target);
    // The focused row staying put changes no Tab stop: asking for the focus then would leave
    // the request standing, and the next change of the list would pull the focus back into it.
    if (target !== tabStop) {
      focusActiveRow.current = true;
      setActiveId(visible[target]!.conversation.id);
    }
  };

  // One function for every row, so that a new search or selection draws no row again for it;
  // it reads the rows shown when it is called.
  const shownRef = useRef(visible);
  shownRef.current = visible;
  const pressRow = useCallback(
    (id: string, event: MouseEvent) => store.pressRow(id, pressOf(event), shownRef.current),
    [store],
  );

  const onKeyDown = (event: KeyboardEvent) => {
    if (holdsAddKey(event) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "a") {
      event.preventDefault();
      store.selectAllShown(visible);
      return;
    }
    if (event.altKey || event.ctrlKey || event.metaKey || tabStop < 0) {
      return;
    }
    const now = performance.now();
    const typing = now - typeAhead.current.at < typeAheadPause ? typeAhead.current.typed : "";
    // One character (a space only inside a title being typed): a type-ahead search.
    if ([...event.key].length === 1 && (event.key !== " " || typing !== "")) {
      event.preventDefault();
      const typed = typing + event.key;
      typeAhead.current = { typed, at: now };
      // A new search starts after the focused row, so that pressing one letter again goes on
      // to the next title with that letter; a longer one may stay on the focused row.
      const target = typeAheadTarget(visible, typed, typed.length === 1 ? tabStop + 1 : tabStop);
      if (target >= 0) {
        moveTo(target);
      }
      return;
    }
    if (event.key === "Enter") {
      event.preventDefault();
      store.selectConversation(visible[tabStop]!.conversation.id);
      return;
    }
    // Space adds the focused row to the selection or takes it out, as in the Mac's lists.
    if (event.key === " ") {
      event.preventDefault();
      store.pressRow(visible[tabStop]!.conversation.id, "toggle", visible);
      return;
    }
    const pageRows = Math.max(1, Math.floor((listRef.current?.clientHeight ?? 0) / rowHeight) - 1);
    const target = targetOf(event.key, tabStop, visible.length, pageRows);
    if (target === undefined) {
      return;
    }
    event.preventDefault();
    moveTo(target);
    // Shift with a move extends the selection to the row reached.
    if (event.shiftKey) {
      store.extendSelection(
        visible[tabStop]!.conversation.id,
        visible[target]!.conversation.id,
        visible,
      );
    }
  };

  const onFocusIn = (event: FocusEvent) => {
    const id = (event.target as HTMLElement).dataset?.["id"];
    if (id !== undefined) {
      setActiveId(id);
    }
  };

  // Said only when a search leaves nothing of a non-empty list: not while the list loads, and
  // not for a Messages history that holds no conversation, which the status line tells.
  const noMatch = !accessNeeded && conversations.length > 0 && visible.length === 0;
  return (
    <div ref={listRef} class="conversation-list">
      {visible.length > 0 && (
        <div
          class="conversation-options"
          role="listbox"
          aria-label="Conversations"
          aria-multiselectable="true"
          style={{ height: `${virtualizer.getTotalSize()}px` }}
          onKeyDown={onKeyDown}
          onFocusIn={onFocusIn}
        >
          {virtualizer.getVirtualItems().map((item) => {
            const entry = visible[item.index]!;
            return (
              <ConversationRow
                key={entry.conversation.id}
                store={store}
                pressRow={pressRow}
                entry={entry}
                top={item.start}
                position={item.index + 1}
                count={visible.length}
                selected={selectedIds.has(entry.conversation.id)}
                tabStop={item.index === tabStop}
                exportState={
                  rowExports.get(entry.conversation.id) ??
                  (waitsInBatch(batchExport, entry.conversation.id) ? "waiting" : undefined)
                }
              />
            );
          })}
        </div>
      )}
      {/* A live region present from the start, so that a search left without a result says so. */}
      <div aria-live="polite">
        {noMatch && <p class="empty-list">Aucune conversation correspondante.</p>}
      </div>
    </div>
  );
}

interface ConversationRowProps {
  store: ScreenStore;
  /// A press with the mouse, the keys it was made with telling what it does to the selection.
  pressRow: (id: string, event: MouseEvent) => void;
  entry: ListedConversation;
  top: number;
  /// Place in the whole filtered list, from 1, and the list's length.
  position: number;
  count: number;
  selected: boolean;
  tabStop: boolean;
  exportState: RowExport;
}

/// One row; drawn again only when one of its own properties changes. Its name, taken from its
/// text, reads as the title then the kind, with a pause between them.
const ConversationRow = memo(function ConversationRow({
  store,
  pressRow,
  entry,
  top,
  position,
  count,
  selected,
  tabStop,
  exportState,
}: ConversationRowProps) {
  const { conversation } = entry;
  const kind = conversationKind(conversation);
  return (
    <div
      role="option"
      aria-selected={selected ? "true" : "false"}
      aria-setsize={count}
      aria-posinset={position}
      class={selected ? "conversation-row is-selected" : "conversation-row"}
      style={{ top: `${top}px`, height: `${rowHeight}px` }}
      tabIndex={tabStop ? 0 : -1}
      data-id={conversation.id}
      // Selected as the button goes down, as the rows of a Mac list are, so that a press counts
      // even when the rows are drawn again before it is released; a click without a press (from
      // assistive technology) selects too.
      onMouseDown={(event) => {
        if (event.button === 0) {
          pressRow(conversation.id, event);
        }
      }}
      onClick={(event) => {
        // A click with Shift or the add key was dealt with as its button went down; one
        // without a press (from assistive technology) has no count and selects the row.
        if (event.detail === 0 || pressOf(event) === "only") {
          store.selectConversation(conversation.id);
        }
      }}
    >
      <span class="avatar" aria-hidden="true">
        {avatarInitial(conversation.title)}
      </span>
      <span class="conversation-copy">
        <strong onMouseEnter={showWholeTextWhenCut}>{conversation.title}</strong>
        {/* The comma makes a screen reader pause between the title and the kind. */}
        <span class="sr-only">, </span>
        <small>{kind}</small>
      </span>
      {exportState !== undefined && (
        <span class={`row-export is-${exportState}`}>
          <span class="sr-only">, </span>
          {exportState === "running" ? "ZIP en cours" : "En attente"}
        </span>
      )}
    </div>
  );
});
