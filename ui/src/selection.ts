import type { ConversationSummary } from "./bridge";

/// The rows the user has selected, as the Mac's own lists keep them: a set of ids, whatever the
/// search shows, and the row a range starts from.
export interface Selection {
  ids: ReadonlySet<string>;
  /// The row last clicked (or Space-toggled) on its own: a Shift range reaches from it.
  anchorId: string;
  /// The rows selected when the anchor was set: a new Shift range replaces the previous one
  /// rather than piling up on it, as in the Finder.
  beforeRange: ReadonlySet<string>;
}

const noIds: ReadonlySet<string> = new Set();

export const noSelection: Selection = { ids: noIds, anchorId: "", beforeRange: noIds };

/// What a press on a row changes: alone, with the add key (⌘ on the Mac, Ctrl elsewhere), or
/// with Shift.
export type RowPress = "only" | "toggle" | "range";

/// The rows as the list shows them, in order; only ids are read, and only as far as needed.
export type ShownRows = readonly { conversation: Pick<ConversationSummary, "id"> }[];

/// Just `id`, which becomes the anchor.
export function selectOnly(id: string): Selection {
  const ids = new Set([id]);
  return { ids, anchorId: id, beforeRange: noIds };
}

/// `id` added, or removed when it was selected; it becomes the anchor either way.
export function toggleRow(selection: Selection, id: string): Selection {
  const ids = new Set(selection.ids);
  if (!ids.delete(id)) {
    ids.add(id);
  }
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
    const ids = new Set(selection.ids);
    ids.add(id);
    return { ids, anchorId: id, beforeRange: selection.ids };
  }
  const ids = new Set(selection.beforeRange);
  for (let index = Math.min(from, to); index <= Math.max(from, to); index += 1) {
    ids.add(shown[index]!.conversation.id);
  }
  return { ids, anchorId: selection.anchorId, beforeRange: selection.beforeRange };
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
  const ids = new Set(selection.ids);
  for (const entry of shown) {
    ids.add(entry.conversation.id);
  }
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
  return {
    ids: listed,
    anchorId: listed.has(selection.anchorId) ? selection.anchorId : "",
    beforeRange: listed,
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
