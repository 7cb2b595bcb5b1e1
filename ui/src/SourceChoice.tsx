import { useScreenValue } from "./App";
import type { MessageSource } from "./bridge";
import { showWholeTextWhenCut } from "./cutText";
import { isLocked, sourceLabel, sourceTexts } from "./sources";
import type { ScreenStore } from "./state";

interface StoreProps {
  store: ScreenStore;
}

/// Above the list, where its conversations come from: the Mac's own Messages or one of the
/// phone backups found or added. Shown only when there is a backup to choose (the sidebar's foot
/// then offers "Ajouter une sauvegarde…"); a backup still being made is shown, and cannot be
/// chosen.
export function SourceChoice({ store }: StoreProps) {
  const sources = useScreenValue(store, (state) => state.sources);
  const sourceId = useScreenValue(store, (state) => state.sourceId);
  if (sources.length < 2) {
    return null;
  }
  const chosen = sources.find((source) => source.id === sourceId);
  return (
    <fieldset class="source-choice">
      <legend>Source</legend>
      {sources.map((source) => (
        <label
          key={source.id}
          class={source.inProgress === true ? "source-option is-disabled" : "source-option"}
        >
          <input
            type="radio"
            name="source"
            value={source.id}
            checked={source.id === sourceId}
            disabled={source.inProgress === true}
            onChange={() => store.chooseSource(source.id)}
          />
          <span class="source-name" onMouseEnter={showWholeTextWhenCut}>
            {sourceLabel(source)}
          </span>
          {source.encrypted === true && <LockMark source={source} />}
        </label>
      ))}
      {chosen?.encrypted === true && chosen.unlocked === true && (
        <button type="button" class="text-action" onClick={() => void store.lockSource()}>
          {sourceTexts.lock}
        </button>
      )}
      <AddBackupButton store={store} />
    </fieldset>
  );
}

/// At the sidebar's foot while the Mac's own Messages are the only source: a backup kept in
/// another folder (another disk, a copy) is added from there. Once there is a choice, the
/// button is in it.
export function AddBackupWithoutChoice({ store }: StoreProps) {
  const alone = useScreenValue(store, (state) => state.sources.length < 2);
  return alone ? <AddBackupButton store={store} /> : null;
}

/// Opens the folder picker; the folder chosen, if it is a backup, becomes a source.
function AddBackupButton({ store }: StoreProps) {
  return (
    <button type="button" class="text-action add-backup" onClick={() => void store.addBackup()}>
      {sourceTexts.addBackup}
    </button>
  );
}

/// A padlock, closed while the backup is locked; the words are for those who do not see it.
function LockMark({ source }: { source: MessageSource }) {
  const locked = isLocked(source);
  return (
    <span class="lock-mark">
      <svg viewBox="0 0 12 14" width="12" height="14" aria-hidden="true" focusable="false">
        <rect x="1" y="6" width="10" height="7.5" rx="1.5" fill="currentColor" />
        <path
          d={locked ? "M3.5 6V4a2.5 2.5 0 0 1 5 0v2" : "M3.5 6V4a2.5 2.5 0 0 1 5 0"}
          fill="none"
          stroke="currentColor"
          stroke-width="1.4"
        />
      </svg>
      <span class="sr-only">
        {locked ? `, ${sourceTexts.encrypted.toLowerCase()}` : ", déverrouillée"}
      </span>
    </span>
  );
}
