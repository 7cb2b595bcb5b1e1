import type { ExportProgress } from "./bridge";
import { exportPhases } from "./bridge";
import { frenchNumber, narrowNoBreakSpace } from "./text";

/// The ZIPs of several conversations made one after another, as the page shows them.
export interface BatchExport {
  /// How many conversations the batch makes a ZIP of.
  total: number;
  /// The place, from 1, of each conversation in the batch's order; built once per batch.
  order: ReadonlyMap<string, number>;
  /// The place, from 1, of the conversation whose ZIP is being made, and its title.
  position: number;
  conversationId: string;
  title: string;
  /// The ZIPs made, in the order they were made; empty until the batch has ended.
  archives: readonly string[];
  /// False once the batch has ended, however it ended.
  running: boolean;
  /// "Annuler" was pressed: the ZIP under way is being stopped, and no other will be started.
  cancelling: boolean;
  /// The selection the batch was made for: its ZIPs are offered while that selection stays.
  forSelection: ReadonlySet<string>;
}

/// True when `id`'s ZIP is still to be made by a batch under way, after the one being made.
export function waitsInBatch(batch: BatchExport | null, id: string): boolean {
  if (batch === null || !batch.running || batch.cancelling) {
    return false;
  }
  return (batch.order.get(id) ?? 0) > batch.position;
}

/// The native side's answer for a conversation with nothing to put in a ZIP.
export const nothingToExportText =
  "Cette conversation ne contient aucun message ou média exportable.";

/// How many names a sentence lists before saying how many others there are.
const namesShown = 3;

/// What became of the conversations of a batch that gave no ZIP.
export interface BatchOutcome {
  made: number;
  /// Conversations with nothing to export, by title.
  empty: readonly string[];
  /// Conversations whose export failed: title and the failure's sentence.
  failed: readonly { title: string; sentence: string }[];
  /// The user stopped the batch before its end.
  cancelled: boolean;
}

/// "12 conversations sélectionnées" (or "1 conversation sélectionnée").
export function selectedCountText(count: number): string {
  return count === 1
    ? "1 conversation sélectionnée"
    : `${frenchNumber(count)} conversations sélectionnées`;
}

/// The label of the button that makes one ZIP per selected conversation: "Créer 12 ZIP".
export function createArchivesLabel(count: number): string {
  return `Créer ${frenchNumber(count)} ZIP`;
}

/// The French guillemets around a conversation's title in a sentence.
function quoted(title: string): string {
  return `«${narrowNoBreakSpace}${title}${narrowNoBreakSpace}»`;
}

/// "Maman, Léa et Hugo", or the first few and the count of the others: "Maman, Léa, Hugo et 9
/// autres". `names` are the first ones in the list's order, `count` how many there are in all.
export function selectedNamesText(names: readonly string[], count: number): string {
  const shown = names.slice(0, count > namesShown ? namesShown : count);
  const others = count - shown.length;
  if (others > 0) {
    return `${shown.join(", ")} et ${frenchNumber(others)} ${others === 1 ? "autre" : "autres"}`;
  }
  if (shown.length <= 1) {
    return shown.join("");
  }
  return `${shown.slice(0, -1).join(", ")} et ${shown[shown.length - 1]}`;
}

/// The current step's name, short, since the bar counts over the whole batch.
function stepName(progress: ExportProgress): string {
  switch (progress.phase) {
    case "reading":
      return "Lecture de la conversation…";
    case "copying":
      return "Copie des médias…";
    case "converting":
      return "Conversion des médias…";
    case "writing":
      return "Écriture de l’archive…";
  }
}

/// The line under the batch's bar: "Conversation 3 sur 12 · Maman · Écriture de l’archive…".
export function batchProgressText(batch: BatchExport, progress: ExportProgress | null): string {
  const step = batch.cancelling
    ? "Annulation…"
    : progress === null
      ? "En attente du ZIP en cours…"
      : stepName(progress);
  return `Conversation ${frenchNumber(batch.position)} sur ${frenchNumber(batch.total)} · ${batch.title} · ${step}`;
}

/// The batch's bar, over all of its conversations: those done, and the share of the current
/// one's steps done, each step counting alike.
export function batchBarValues(
  batch: BatchExport,
  progress: ExportProgress | null,
): { value: number; max: number } {
  const done = batch.position - 1;
  if (progress === null) {
    return { value: done, max: batch.total };
  }
  const step = exportPhases.indexOf(progress.phase);
  const withinStep =
    progress.total === 0 ? 0 : Math.min(progress.done, progress.total) / progress.total;
  return { value: done + (step + withinStep) / exportPhases.length, max: batch.total };
}

/// Up to a few of the sentences about conversations that gave no ZIP, then how many more.
function listed(sentences: readonly string[]): string[] {
  const shown = sentences.slice(0, 10);
  const others = sentences.length - shown.length;
  return others > 0
    ? [...shown, `Et ${frenchNumber(others)} ${others === 1 ? "autre" : "autres"}.`]
    : shown;
}

/// The summary after a batch: "12 ZIP créés.", or "10 ZIP créés. 2 conversations n’avaient rien
/// à exporter." followed by the names and sentences of those that gave no ZIP.
export function batchSummaryText(outcome: BatchOutcome): string {
  const sentences: string[] = [];
  if (outcome.cancelled) {
    sentences.push("Création annulée.");
  }
  sentences.push(
    outcome.made === 0
      ? "Aucun ZIP créé."
      : outcome.made === 1
        ? "1 ZIP créé."
        : `${frenchNumber(outcome.made)} ZIP créés.`,
  );
  const empty = outcome.empty.length;
  if (empty > 0) {
    sentences.push(
      empty === 1
        ? "1 conversation n’avait rien à exporter."
        : `${frenchNumber(empty)} conversations n’avaient rien à exporter.`,
    );
  }
  const failed = outcome.failed.length;
  if (failed > 0) {
    sentences.push(
      failed === 1
        ? "1 ZIP n’a pas pu être créé."
        : `${frenchNumber(failed)} ZIP n’ont pas pu être créés.`,
    );
  }
  const details = [
    ...outcome.empty.map(
      (title) => `${quoted(title)}${narrowNoBreakSpace}: ${nothingToExportText}`,
    ),
    ...outcome.failed.map(
      ({ title, sentence }) => `${quoted(title)}${narrowNoBreakSpace}: ${sentence}`,
    ),
  ];
  return [...sentences, ...listed(details)].join(" ");
}
