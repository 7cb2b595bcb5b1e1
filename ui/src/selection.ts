import type { ConversationSummary } from "./bridge";
import { IdSet } from "./idSet";

/// The rows the user has selected, as the Mac's own lists keep them: a set of ids, whatever the
/// search shows, and the row a range starts from. Each change makes a new version of the ids
/// at the cost of what it changes, not of the rows already selected.
export interface Selection {
  ids: IdSet;
  /// The row last clicked (or Space-toggled) on its own: a Shift range reaches from it.
  anchorId: string;
  /// The rows selected when the anchor was set: a new Shift range replaces the previous one
  /// rather than piling up on it, as in the Finder.
  beforeRange: IdSet;
}

const noIds = IdSet.of();

export const noSelection: Selection = { ids: noIds, anchorId: "", beforeRange: noIds };

/// What a press on a row changes: alone, with the add key (⌘ on the Mac, Ctrl elsewhere), or
/// with Shift.
export type RowPress = "only" | "toggle" | "range";

/// The rows as the list shows them, in order; only ids are read, and only as far as needed.
export type ShownRows = readonly { conversation: Pick<ConversationSummary, "id"> }[];

/// Just `id`, which becomes the anchor.
export function selectOnly(id: string): Selection {
  return { ids: IdSet.of([id]), anchorId: id, beforeRange: noIds };
}

/// `id` added, or removed when it was selected; it becomes the anchor either way.
export function toggleRow(selection: Selection, id: string): Selection {
  const ids = selection.ids.has(id) ? selection.ids.with([], [id]) : selection.ids.with([id]);
  return { ids, anchorId: id, beforeRange: ids };
}

/// The rows shown from the anchor to `id`, both included, added to what was selected before
/// the range. Rows the search hides between them are not part of the range; with no anchor
/// shown, the range is `id` alone and `id` becomes the anchor.
export function selectRange(selection: Selection, id: string, shown: ShownRows): Selection {
  const to = shown.findIndex((entry) => entry.conversation.id === id);
  const from =
    selection.anchorId === ""
      ? -1
      : shown.findIndex((entry) => entry.conversation.id === selection.anchorId);
  if (to < 0) {
    return selection;
  }
  if (from < 0) {
    return { ids: selection.ids.with([id]), anchorId: id, beforeRange: selection.ids };
  }
  const range: string[] = [];
  for (let index = Math.min(from, to); index <= Math.max(from, to); index += 1) {
    range.push(shown[index]!.conversation.id);
  }
  return {
    ids: selection.beforeRange.with(range),
    anchorId: selection.anchorId,
    beforeRange: selection.beforeRange,
  };
}

/// The keyboard's Shift+arrow: the range from the anchor to `toId`, or, with no anchor in
/// view, from the row the focus leaves, `fromId`.
export function extendRange(
  selection: Selection,
  fromId: string,
  toId: string,
  shown: ShownRows,
): Selection {
  const anchorShown =
    selection.anchorId !== "" &&
    shown.some((entry) => entry.conversation.id === selection.anchorId);
  const from = anchorShown
    ? selection
    : { ids: selection.ids, anchorId: fromId, beforeRange: selection.ids };
  return selectRange(from, toId, shown);
}

/// Every row shown added to the selection; rows the search hides stay selected, as the search
/// never drops a selected row. The anchor stays.
export function selectAllShown(selection: Selection, shown: ShownRows): Selection {
  const ids = selection.ids.with(shown.map((entry) => entry.conversation.id));
  return { ids, anchorId: selection.anchorId, beforeRange: ids };
}

/// The selection after a new listing: the ids it still lists stay selected, the others go.
/// Unchanged (the same object) when every selected id is still listed.
export function keepListed(
  selection: Selection,
  conversations: readonly ConversationSummary[],
): Selection {
  if (selection.ids.size === 0) {
    return selection;
  }
  const listed = new Set<string>();
  for (const conversation of conversations) {
    if (selection.ids.has(conversation.id)) {
      listed.add(conversation.id);
    }
  }
  if (listed.size === selection.ids.size) {
    return selection;
  }
  const ids = IdSet.of(listed);
  return {
    ids,
    anchorId: listed.has(selection.anchorId) ? selection.anchorId : "",
    beforeRange: ids,
  };
}

/// The one id of a selection of a single row; empty otherwise.
export function onlySelectedId(ids: ReadonlySet<string>): string {
  if (ids.size !== 1) {
    return "";
  }
  const [id] = ids;
  return id!;
}

/// The selected conversations in the list's order: a pass over the list, stopping after `limit`.
export function selectedInListOrder(
  conversations: readonly ConversationSummary[],
  ids: ReadonlySet<string>,
  limit = Number.POSITIVE_INFINITY,
): ConversationSummary[] {
  const found: ConversationSummary[] = [];
  for (const conversation of conversations) {
    if (found.length >= limit) {
      break;
    }
    if (ids.has(conversation.id)) {
      found.push(conversation);
    }
  }
  return found;
}
