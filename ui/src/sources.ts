import type { MessageSource, SourceArgument } from "./bridge";
import { frenchDate } from "./overview";

/// The Mac's own Messages: the source at launch, and the one named by no `sourceId`.
export const macSourceId = "mac";

/// What the page says about a backup's lock.
export const sourceTexts = {
  mac: "Messages sur ce Mac",
  unlocking: "Déverrouillage de la sauvegarde…",
  unlockCancelled: "Déverrouillage annulé.",
  unlock: "Déverrouiller",
  cancelUnlock: "Annuler",
  addBackup: "Ajouter une sauvegarde…",
  addBackupTitle: "Choisir le dossier d’une sauvegarde d’iPhone",
  lock: "Verrouiller",
  encrypted: "Sauvegarde chiffrée",
  inProgress: "sauvegarde en cours",
} as const;

/// The source as the choice above the list names it: "Messages sur ce Mac", or "iPhone de
/// Camille · sauvegarde du 3 janvier 2027", or the device and "sauvegarde en cours" for one the
/// phone is still writing.
export function sourceLabel(source: MessageSource): string {
  if (source.id === macSourceId) {
    return sourceTexts.mac;
  }
  if (source.inProgress === true) {
    return `${source.name} · ${sourceTexts.inProgress}`;
  }
  return source.date === undefined
    ? source.name
    : `${source.name} · sauvegarde du ${frenchDate(source.date)}`;
}

/// An encrypted backup whose password has not been given in this launch: nothing of it can be read.
export function isLocked(source: MessageSource | undefined): boolean {
  return source?.encrypted === true && source.unlocked !== true;
}

/// The `sourceId` of a call about `sourceId`: none for the Mac's own, so that its calls stay as
/// they always were.
export function sourceArgument(sourceId: string): SourceArgument {
  return sourceId === macSourceId ? {} : { sourceId };
}

/// The only backup to offer at once when the Mac has no Messages history; undefined unless there
/// is exactly one backup and it can be opened.
export function onlyBackup(sources: readonly MessageSource[]): MessageSource | undefined {
  const backups = sources.filter((source) => source.id !== macSourceId);
  return backups.length === 1 && backups[0]!.inProgress !== true ? backups[0] : undefined;
}
