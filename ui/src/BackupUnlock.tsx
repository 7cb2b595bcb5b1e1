import { useEffect, useRef } from "preact/hooks";
import { FieldError, useScreenValue } from "./App";
import { sourceLabel, sourceTexts } from "./sources";
import { chosenSource, type ScreenStore } from "./state";

interface StoreProps {
  store: ScreenStore;
}

/// In the detail pane while the chosen backup is encrypted and locked: its password and
/// "Déverrouiller", then "Annuler" while the derivation runs. The password stays in the field
/// alone, is handed to the native side by the call and then cleared: the page keeps no copy.
export function BackupUnlock({ store }: StoreProps) {
  const source = useScreenValue(store, chosenSource);
  const unlocking = useScreenValue(store, (state) => state.unlockingSourceId !== "");
  const error = useScreenValue(store, (state) => state.unlockError);
  const cancelled = useScreenValue(store, (state) => state.unlockCancelled);
  const fieldRef = useRef<HTMLInputElement>(null);
  // Escape stops the unlocking as "Annuler" does, like the Cancel button of a dialog: from
  // anywhere, since the field, disabled meanwhile, no longer holds the focus.
  useEffect(() => {
    if (!unlocking) {
      return;
    }
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) {
        return;
      }
      event.preventDefault();
      void store.cancelUnlock();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [store, unlocking]);
  const unlock = async () => {
    const field = fieldRef.current;
    if (field === null || unlocking) {
      return;
    }
    const password = field.value;
    field.value = "";
    await store.unlockSource(password);
    field.focus();
  };
  return (
    <form
      class="permission-state backup-unlock"
      onSubmit={(event) => {
        event.preventDefault();
        void unlock();
      }}
    >
      <h2>{source === undefined ? sourceTexts.encrypted : sourceLabel(source)}</h2>
      <p>
        Cette sauvegarde est chiffrée. Saisissez le mot de passe choisi pour chiffrer les
        sauvegardes de cet appareil.
      </p>
      <label class={error === "" ? "form-field" : "form-field is-invalid"}>
        <span>Mot de passe de la sauvegarde</span>
        <input
          ref={fieldRef}
          type="password"
          autoComplete="off"
          disabled={unlocking}
          aria-invalid={error === "" ? undefined : "true"}
          aria-describedby={error === "" ? undefined : "unlock-error"}
        />
      </label>
      <FieldError id="unlock-error" text={error} />
      <div class="unlock-actions">
        <button type="submit" class="primary-action" aria-disabled={unlocking ? "true" : undefined}>
          {sourceTexts.unlock}
        </button>
        {unlocking && (
          <button type="button" class="secondary-action" onClick={() => void store.cancelUnlock()}>
            {sourceTexts.cancelUnlock}
          </button>
        )}
      </div>
      <p class="unlock-progress" role="status">
        {unlocking ? sourceTexts.unlocking : cancelled ? sourceTexts.unlockCancelled : ""}
      </p>
    </form>
  );
}
