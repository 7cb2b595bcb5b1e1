import { useScreenValue } from "./App";
import { computingText, overviewLines, periodTexts, type PeriodChoice } from "./overview";
import type { ScreenStore } from "./state";

interface StoreProps {
  store: ScreenStore;
}

/// Under the conversation's title: what the ZIP of the chosen period would hold, "Calcul…"
/// while it is counted, nothing when there is nothing to say.
export function OverviewLine({ store }: StoreProps) {
  const overview = useScreenValue(store, (state) => state.overview);
  const lines =
    overview.status === "ready"
      ? overviewLines(overview.overview, overview.period)
      : overview.status === "computing"
        ? [computingText]
        : overview.status === "failed"
          ? [overview.message]
          : [];
  // Even empty, the overview keeps its room.
  return (
    <div
      class="conversation-overview"
      aria-busy={overview.status === "computing" ? "true" : undefined}
    >
      {lines.map((line) => (
        <div key={line} title={line}>
          {line}
        </div>
      ))}
    </div>
  );
}

/// The form's "Période": the whole history, since the last export (offered once the
/// conversation has been exported, with its date; for several, once one of them has, each from
/// its own), or two days typed "jj/mm/aaaa". A list on one line, so that the form still fits the
/// smallest window.
export function PeriodField({ store }: StoreProps) {
  const period = useScreenValue(store, (state) => state.period);
  const lastExport = useScreenValue(store, (state) => state.lastExportText);
  const exportedInSelection = useScreenValue(store, (state) => state.exportedInSelection);
  const choose = (kind: PeriodChoice["kind"]) => {
    if (kind === period.kind) {
      return;
    }
    store.setPeriod(kind === "days" ? { kind, from: "", to: "" } : { kind });
  };
  const sinceOffered = lastExport !== "" || exportedInSelection > 0 || period.kind === "new";
  return (
    <div class="period-field">
      <label class="period-choice">
        <span>Période</span>
        <select
          value={period.kind}
          onChange={(event) => choose(event.currentTarget.value as PeriodChoice["kind"])}
        >
          <option value="all">{periodTexts.all}</option>
          {sinceOffered && (
            <option value="new">
              {lastExport === "" ? periodTexts.new : `${periodTexts.new} (${lastExport})`}
            </option>
          )}
          <option value="days">{periodTexts.days}</option>
        </select>
      </label>
      {period.kind === "days" && (
        <div class="period-days">
          <label class="form-field">
            <span>Du</span>
            <input
              type="text"
              inputMode="numeric"
              placeholder="jj/mm/aaaa"
              value={period.from}
              onInput={(event) => store.setPeriod({ ...period, from: event.currentTarget.value })}
            />
          </label>
          <label class="form-field">
            <span>Au</span>
            <input
              type="text"
              inputMode="numeric"
              placeholder="jj/mm/aaaa"
              value={period.to}
              onInput={(event) => store.setPeriod({ ...period, to: event.currentTarget.value })}
            />
          </label>
        </div>
      )}
    </div>
  );
}
