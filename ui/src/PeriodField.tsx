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
  if (lines.length === 0) {
    return null;
  }
  return (
    <div class="conversation-overview" aria-busy={overview.status === "computing" ? "true" : undefined}>
      {lines.map((line) => (
        <div key={line}>{line}</div>
      ))}
    </div>
  );
}

/// The form's "Période": the whole history, since the last export (offered once the
/// conversation has been exported, with its date), or two days typed "jj/mm/aaaa".
export function PeriodField({ store }: StoreProps) {
  const period = useScreenValue(store, (state) => state.period);
  const lastExport = useScreenValue(store, (state) => state.lastExportText);
  const choose = (kind: PeriodChoice["kind"]) => {
    if (kind === period.kind) {
      return;
    }
    store.setPeriod(kind === "days" ? { kind, from: "", to: "" } : { kind });
  };
  const option = (kind: PeriodChoice["kind"], hint = "") => (
    <label class="period-option">
      <input type="radio" name="period" checked={period.kind === kind} onChange={() => choose(kind)} />
      <span>{periodTexts[kind]}</span>
      {hint !== "" && <small>{hint}</small>}
    </label>
  );
  return (
    <fieldset class="period-field">
      <legend>Période</legend>
      {option("all")}
      {(lastExport !== "" || period.kind === "new") && option("new", lastExport)}
      {option("days")}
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
    </fieldset>
  );
}
