import { useEffect, useMemo, useRef } from "preact/hooks";
import {
  ConvertMediaField,
  DestinationRow,
  focusFirstInvalidField,
  SelfNameField,
  useFocusHandOff,
  useScreenValue,
  type ScreenProps,
} from "./App";
import {
  batchBarValues,
  batchProgressText,
  createArchivesLabel,
  selectedCountText,
  selectedNamesText,
} from "./batchExport";
import { OverviewLine, PeriodField } from "./PeriodField";
import { selectedInListOrder } from "./selection";
import { revealLabel, type ScreenState } from "./state";

/// How many names the pane shows before "et 9 autres".
const namesShown = 3;

/// The line under the list that counts the selected rows, those the search hides included, when
/// there are several; a status, so that a screen reader says the count as it changes.
export function SelectionLine({ store }: ScreenProps) {
  const count = useScreenValue(store, (state) => state.selectedIds.size);
  return (
    <p class="selection-line" role="status">
      {count > 1 ? selectedCountText(count) : ""}
    </p>
  );
}

/// The progress of the batch's ZIP under way: that of the running export when it is the batch's,
/// none while the batch waits behind a single conversation's export.
function batchStepProgress(state: ScreenState) {
  const batch = state.batchExport;
  if (
    batch === null ||
    !batch.running ||
    state.exportsUnderWay[0]?.conversationId !== batch.conversationId
  ) {
    return null;
  }
  return state.exportProgress;
}

/// Escape stops the batch under way, as it stops a single conversation's export.
function useEscapeCancelsBatch(store: ScreenProps["store"]) {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (
        event.key !== "Escape" ||
        event.defaultPrevented ||
        store.getState().batchExport?.running !== true
      ) {
        return;
      }
      event.preventDefault();
      void store.cancelArchives();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [store]);
}

/// The detail pane for several selected conversations: how many, the first few names, what their
/// ZIPs would hold together, the same form as for one, and a button that makes one ZIP per
/// conversation.
export function SelectionDetail({ store }: ScreenProps) {
  const selectedIds = useScreenValue(store, (state) => state.selectedIds);
  const conversations = useScreenValue(store, (state) => state.conversations);
  const batch = useScreenValue(store, (state) => state.batchExport);
  useEscapeCancelsBatch(store);
  // A pass over the list that stops at the names shown.
  const names = useMemo(
    () =>
      selectedInListOrder(conversations, selectedIds, namesShown).map(
        (conversation) => conversation.title,
      ),
    [conversations, selectedIds],
  );
  const count = selectedIds.size;
  const running = batch?.running === true;
  const made =
    batch !== null && !running && batch.forSelection === selectedIds ? batch.archives : [];
  const cardRef = useRef<HTMLDivElement>(null);
  const afterBatch = () => cardRef.current?.querySelector<HTMLElement>(".export-button");
  return (
    <div class="export-detail selection-detail">
      <header class="detail-header">
        <span class="avatar avatar-large" aria-hidden="true">
          {count > 99 ? "99+" : count}
        </span>
        <div>
          <h2>{selectedCountText(count)}</h2>
          <p class="selected-names">{selectedNamesText(names, count)}</p>
          <OverviewLine store={store} />
        </div>
      </header>
      <div class="detail-card" ref={cardRef}>
        <div class="card-heading">
          <h3>Créer un ZIP par conversation pour Marvek</h3>
          <p>Chaque ZIP est celui que donne sa conversation seule, tous dans le même dossier.</p>
        </div>
        <form
          class="export-form"
          onSubmit={(event) => {
            event.preventDefault();
            void store.createArchives();
            focusFirstInvalidField(event.currentTarget, store);
          }}
        >
          <SelfNameField store={store} />
          <p class="field-hint">Il permet d’identifier vos propres messages.</p>
          <ConvertMediaField store={store} />
          <PeriodField store={store} />
          <DestinationRow store={store} label="Enregistrer les ZIP dans" />
          <button
            type="submit"
            class="primary-action export-button"
            aria-disabled={running ? "true" : undefined}
          >
            {createArchivesLabel(count)}
          </button>
        </form>
        <BatchProgressView store={store} focusAfter={afterBatch} />
        {made.length > 0 && (
          <button
            type="button"
            class="text-action reveal-action"
            onClick={() => void store.revealArchives()}
          >
            {revealLabel()}
          </button>
        )}
      </div>
    </div>
  );
}

interface BatchProgressProps extends ScreenProps {
  focusAfter: () => HTMLElement | null | undefined;
}

/// One bar over all of the batch's conversations, the line naming the one under way and its
/// step, and the button that stops the rest.
function BatchProgressView({ store, focusAfter }: BatchProgressProps) {
  const batch = useScreenValue(store, (state) =>
    state.batchExport?.running === true ? state.batchExport : null,
  );
  const progress = useScreenValue(store, batchStepProgress);
  const areaRef = useFocusHandOff<HTMLDivElement>(batch !== null, focusAfter);
  if (batch === null) {
    return null;
  }
  const bar = batchBarValues(batch, progress);
  return (
    <div class="export-progress-area" ref={areaRef}>
      <progress
        class="export-progress"
        aria-label="Progression de la création des ZIP"
        value={bar.value}
        max={bar.max}
      />
      <p class="export-phase">{batchProgressText(batch, progress)}</p>
      <button
        type="button"
        class="secondary-action cancel-action"
        aria-disabled={batch.cancelling ? "true" : undefined}
        onClick={() => void store.cancelArchives()}
      >
        Annuler
      </button>
    </div>
  );
}
