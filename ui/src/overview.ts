import type {
  Bridge,
  ConversationOverview,
  ExportPeriod,
  SelectionOverview,
  SourceArgument,
} from "./bridge";
import { frenchNumber, trimWhiteSpace } from "./text";

/// The form's "Période": the whole history, since the last export, or the days typed in the two
/// date fields ("jj/mm/aaaa", either one may stay empty), exactly as typed.
export type PeriodChoice =
  { kind: "all" } | { kind: "new" } | { kind: "days"; from: string; to: string };

/// What the detail pane shows under the title: nothing (no conversation), "Calcul…" while the
/// native side counts, its overview, or the sentence of its failure.
export type OverviewView =
  | { status: "none" }
  | { status: "computing" }
  | {
      status: "ready";
      overview: ConversationOverview | SelectionOverview;
      period: PeriodChoice["kind"];
    }
  | { status: "failed"; message: string };

export const computingText = "Calcul…";
export const periodTexts = {
  all: "Tout l’historique",
  new: "Depuis le dernier export",
  days: "Choisir les dates…",
} as const;
export const emptyPeriodText = "Aucun message dans la période choisie.";
export const nothingNewText = "Aucun nouveau message depuis le dernier export.";
export const invalidDayText = "Écrivez les dates sous la forme jj/mm/aaaa.";

const months = [
  "janvier",
  "février",
  "mars",
  "avril",
  "mai",
  "juin",
  "juillet",
  "août",
  "septembre",
  "octobre",
  "novembre",
  "décembre",
];

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

/// "YYYY-MM-DD" of a day typed "jj/mm/aaaa" (one or two digits for the day and the month), ""
/// for an empty field, undefined for anything else or a day that does not exist.
export function typedDay(text: string): string | undefined {
  const trimmed = trimWhiteSpace(text);
  if (trimmed === "") {
    return "";
  }
  const match = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/u.exec(trimmed);
  if (match === null) {
    return undefined;
  }
  const [day, month, year] = [Number(match[1]), Number(match[2]), Number(match[3])];
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
    return undefined;
  }
  const two = (value: number) => String(value).padStart(2, "0");
  return `${String(year).padStart(4, "0")}-${two(month)}-${two(day)}`;
}

/// The `period` argument of a choice: absent for the whole history (the call made before
/// periods existed), undefined when a typed day cannot be read.
export function periodArgument(choice: PeriodChoice): { period?: ExportPeriod } | undefined {
  switch (choice.kind) {
    case "all":
      return {};
    case "new":
      return { period: "new" };
    case "days": {
      const from = typedDay(choice.from);
      const to = typedDay(choice.to);
      if (from === undefined || to === undefined) {
        return undefined;
      }
      return { period: { ...(from === "" ? {} : { from }), ...(to === "" ? {} : { to }) } };
    }
  }
}

/// "12 mars 2016" ("1er" for the first of the month) of a local date-time "YYYY-MM-DDTHH:MM:SS".
export function frenchDate(dateTime: string): string {
  const [year, month, day] = dateTime.slice(0, 10).split("-").map(Number);
  return `${day === 1 ? "1er" : String(day)} ${months[month - 1] ?? ""} ${String(year)}`;
}

/// A size in bytes as the Finder writes it in French: decimal units, one decimal below 10.
export function frenchSize(bytes: number): string {
  if (bytes < 1000) {
    return bytes <= 1 ? `${String(bytes)} octet` : `${frenchNumber(bytes)} octets`;
  }
  const units = ["Ko", "Mo", "Go", "To"];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 999.95 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const shown = value < 9.95 ? value.toFixed(1).replace(".", ",") : frenchNumber(Math.round(value));
  return `${shown} ${units[unit]}`;
}

/// The overview's sentences: the messages and their days, then the media, each its own line;
/// the period's own sentence when it holds nothing. The notice of a rebuilt database comes last.
export function overviewLines(
  overview: ConversationOverview,
  period: PeriodChoice["kind"],
): string[] {
  const lines: string[] = [];
  if (overview.messages === 0 || overview.first === null || overview.last === null) {
    lines.push(period === "new" ? nothingNewText : emptyPeriodText);
  } else {
    const count =
      overview.messages === 1 ? "1 message" : `${frenchNumber(overview.messages)} messages`;
    const first = frenchDate(overview.first);
    const last = frenchDate(overview.last);
    lines.push(first === last ? `${count}, le ${first}` : `${count}, du ${first} au ${last}`);
    const media: string[] = [];
    if (overview.media > 0) {
      const files = overview.media === 1 ? "1 média" : `${frenchNumber(overview.media)} médias`;
      media.push(`${files} sur ce Mac (${frenchSize(overview.mediaBytes)})`);
    }
    if (overview.missing > 0) {
      media.push(
        overview.missing === 1
          ? "1 absent de ce Mac"
          : `${frenchNumber(overview.missing)} absents de ce Mac`,
      );
    }
    if (overview.unreadable > 0) {
      media.push(
        overview.unreadable === 1
          ? "1 illisible"
          : `${frenchNumber(overview.unreadable)} illisibles`,
      );
    }
    if (media.length > 0) {
      lines.push(media.join(" · "));
    }
  }
  if (overview.notice !== undefined) {
    lines.push(overview.notice);
  }
  return lines;
}

/// The date shown beside "Depuis le dernier export": "le 3 janvier 2027".
export function lastExportText(overview: ConversationOverview): string {
  return overview.lastExport === null ? "" : `le ${frenchDate(overview.lastExport.at)}`;
}

/// Asks the native side for the overview of the selected conversation and period each time they
/// change. The requests may overlap: each is numbered, and only the answer of the last one asked
/// is shown; the native side, told the number, stops the older ones.
export function createOverviewRequests(
  bridge: Bridge,
  show: (view: OverviewView, conversationId: string) => void,
  source: () => SourceArgument = () => ({}),
): (conversationId: string, choice: PeriodChoice) => Promise<void> {
  let asked = 0;
  return async (conversationId, choice) => {
    asked += 1;
    const thisRequest = asked;
    const argument = periodArgument(choice);
    // Days still being typed are not asked about; the ZIP's button tells what is wrong.
    if (conversationId === "" || argument === undefined) {
      show({ status: "none" }, conversationId);
      return;
    }
    show({ status: "computing" }, conversationId);
    let view: OverviewView;
    try {
      const overview = await bridge.invoke("describe_conversation", {
        conversationId,
        ...argument,
        ...source(),
        requestId: thisRequest,
      });
      view = { status: "ready", overview, period: choice.kind };
    } catch (error) {
      view = { status: "failed", message: typeof error === "string" ? error : String(error) };
    }
    if (thisRequest === asked) {
      show(view, conversationId);
    }
  };
}

/// How long a selection of several rows stays as it is before its overview is asked for, so
/// that Shift+arrow held down, or a few clicks in a row, ask once and not at every row.
export const selectionOverviewDelay = 250;

/// Asks the native side for the overview of several selected conversations together, a while
/// after the selection or the period last changed. Only the answer of the last one asked is
/// shown; the native side, told the number, stops the older ones. A selection of fewer than
/// two rows asks nothing and forgets what was waiting to be asked.
export function createSelectionOverviewRequests(
  bridge: Bridge,
  show: (view: OverviewView, ids: ReadonlySet<string>) => void,
  source: () => SourceArgument = () => ({}),
  delay = selectionOverviewDelay,
): (ids: ReadonlySet<string>, choice: PeriodChoice) => void {
  let asked = 0;
  let waiting: ReturnType<typeof setTimeout> | undefined;
  return (ids, choice) => {
    asked += 1;
    const thisRequest = asked;
    clearTimeout(waiting);
    const argument = periodArgument(choice);
    if (ids.size < 2 || argument === undefined) {
      show({ status: "none" }, ids);
      return;
    }
    show({ status: "computing" }, ids);
    waiting = setTimeout(() => {
      void (async () => {
        let view: OverviewView;
        try {
          const overview = await bridge.invoke("describe_conversations", {
            // The one copy of the selection a request makes, once it has stayed a while.
            conversationIds: [...ids],
            ...argument,
            ...source(),
            requestId: thisRequest,
          });
          view = { status: "ready", overview, period: choice.kind };
        } catch (error) {
          view = { status: "failed", message: typeof error === "string" ? error : String(error) };
        }
        if (thisRequest === asked) {
          show(view, ids);
        }
      })();
    }, delay);
  };
}
