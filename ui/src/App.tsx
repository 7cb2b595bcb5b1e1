import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ConversationSummary } from "./bridge";
import { BackupUnlock } from "./BackupUnlock";
import { ConversationList } from "./ConversationList";
import { SelectionDetail, SelectionLine } from "./SelectionDetail";
import { showWholeTextWhenCut } from "./cutText";
import { OverviewLine, PeriodField } from "./PeriodField";
import { AddBackupWithoutChoice, SourceChoice } from "./SourceChoice";
import { isLocked } from "./sources";
import {
  avatarInitial,
  chosenSource,
  exportPhaseText,
  leftOutAttachmentsNote,
  progressBarValues,
  selectedConversation,
  selectedExportProgress,
  selectedExportWaits,
  revealLabel,
  settingsAppName,
  exportWaitingText,
  fileNameOf,
  hasMacConventions,
  type ScreenState,
  type ScreenStore,
} from "./state";

/// The part of the store's state that `select` picks, drawn again only when that part changes
/// (compared by identity), so that a progress report or a letter typed in the name field does
/// not redraw the conversation list.
export function useScreenValue<T>(store: ScreenStore, select: (state: ScreenState) => T): T {
  const [value, setValue] = useState(() => select(store.getState()));
  useEffect(() => {
    const refresh = () => {
      const next = select(store.getState());
      setValue((current) => (Object.is(current, next) ? current : next));
    };
    refresh();
    return store.subscribe(refresh);
    // Each use of this hook passes the same selection every time, so only the store matters.
  }, [store]);
  return value;
}

export interface ScreenProps {
  store: ScreenStore;
}

/// Keeps the keyboard focus on a control when the one holding it goes away or is disabled.
/// While `holds` is true, the element behind the returned ref may hold the focus; the first
/// drawing after it turns false moves a focus still inside that element to `next()`, instead of
/// leaving it to fall to the page's body.
export function useFocusHandOff<T extends HTMLElement>(
  holds: boolean,
  next: () => HTMLElement | null | undefined,
) {
  const ref = useRef<T>(null);
  const handOff = useRef(false);
  // Read while drawing, before the element leaves the document or is disabled.
  if (!holds && ref.current !== null && ref.current.contains(document.activeElement)) {
    handOff.current = true;
  }
  useLayoutEffect(() => {
    if (handOff.current) {
      handOff.current = false;
      next()?.focus();
    }
  });
  return ref;
}

/// The conversation list's Tab stop, or the search field when the list is empty.
function listOrSearch(): HTMLElement | null {
  return (
    document.querySelector<HTMLElement>('.conversation-list [role="option"][tabindex="0"]') ??
    document.querySelector<HTMLElement>(".search-field input")
  );
}

/// Escape cancels the shown conversation's export under way, as the Cancel button of a Mac
/// dialog does; in a search field with text it clears the search instead (see `SearchField`).
function useEscapeCancelsExport(store: ScreenStore) {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (
        event.key !== "Escape" ||
        event.defaultPrevented ||
        selectedExportProgress(store.getState()) === null
      ) {
        return;
      }
      event.preventDefault();
      void store.cancelExport();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [store]);
}

/// The controls Tab stops at, in the order it reaches them (the page sets no positive tabindex).
function tabStops(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>("button, input, [tabindex]")].filter(
    (element) => element.tabIndex >= 0 && !(element as HTMLButtonElement).disabled,
  );
}

/// Tab moves the focus through the window's controls and from the last round to the first, the
/// search field; Shift+Tab the other way. The page takes the key rather than leave it to the
/// web view, which would let the focus leave the page for a window with nothing else to focus
/// (the keys then reach nothing until a click), and which on the Mac skips the buttons unless
/// the system's keyboard navigation is on.
function useTabCycle() {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (
        event.key !== "Tab" ||
        event.defaultPrevented ||
        event.altKey ||
        event.ctrlKey ||
        event.metaKey
      ) {
        return;
      }
      const stops = tabStops();
      if (stops.length === 0) {
        return;
      }
      event.preventDefault();
      const focused = document.activeElement;
      const at = stops.indexOf(focused as HTMLElement);
      // From outside the controls (nothing focused, or a row that is not the list's Tab stop),
      // the next control after it in the page, or the one before.
      const after =
        at >= 0 || focused === null || focused === document.body
          ? -1
          : stops.findIndex(
              (stop) => focused.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING,
            );
      const next = event.shiftKey
        ? at >= 0
          ? at - 1
          : after >= 0
            ? after - 1
            : stops.length - 1
        : at >= 0
          ? at + 1
          : after >= 0
            ? after
            : 0;
      stops[(next + stops.length) % stops.length]!.focus();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);
}

/// Ctrl+A (⌘A on the Mac) selects the text of the field being edited and nothing outside one:
/// the screen's labels and headings are not a document to copy from.
function useSelectAllOnlyInFields() {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const inField = event.target instanceof HTMLInputElement && event.target.type === "text";
      if (
        (event.ctrlKey || event.metaKey) &&
        !event.altKey &&
        event.key.toLowerCase() === "a" &&
        !inField
      ) {
        event.preventDefault();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);
}

/// The whole screen: the conversation list on the left, the selected conversation on the right.
export function App({ store }: ScreenProps) {
  useEscapeCancelsExport(store);
  useTabCycle();
  useSelectAllOnlyInFields();
  return (
    <main class="messenger-shell">
      <Sidebar store={store} />
      <section class="detail-pane">
        <DetailContent store={store} />
        <StatusArea store={store} />
      </section>
    </main>
  );
}

/// The status line and, after an export that left attachments out, the note under it: the
/// polite live region, so that what they say is read out when it changes, while the export's
/// step line, which changes many times a second, is not.
function StatusArea({ store }: ScreenProps) {
  const statusText = useScreenValue(store, (state) => state.statusText);
  const statusIsError = useScreenValue(store, (state) => state.statusIsError);
  // A new paragraph for each status set, so that a sentence repeated word for word is added to
  // the live region again and read again.
  const statusCount = useScreenValue(store, (state) => state.statusCount);
  const missingAttachments = useScreenValue(store, (state) => state.missingAttachments);
  const unreadableAttachments = useScreenValue(store, (state) => state.unreadableAttachments);
  const leftOut = missingAttachments > 0 || unreadableAttachments > 0;
  const areaRef = useRef<HTMLDivElement>(null);
  // In the smallest window a long title and a long note may not all fit: the pane then scrolls,
  // and a new status is brought into its view rather than left below it. Only the pane scrolls:
  // when the whole page does (zoomed in), what the user looks at is not moved.
  useLayoutEffect(() => {
    const area = areaRef.current;
    const pane = area?.parentElement;
    if (area == null || pane == null || pane.scrollHeight <= pane.clientHeight) {
      return;
    }
    const padding = Number.parseFloat(getComputedStyle(pane).paddingBottom) || 0;
    const hidden =
      area.getBoundingClientRect().bottom + padding - pane.getBoundingClientRect().bottom;
    if (hidden > 0) {
      pane.scrollTop += hidden;
    }
  }, [statusCount, leftOut]);
  return (
    <div class={leftOut ? "status-area with-note" : "status-area"} aria-live="polite" ref={areaRef}>
      <p
        key={statusCount}
        class={statusIsError && statusText !== "" ? "status-line is-error" : "status-line"}
      >
        {statusIsError && statusText !== "" && <ErrorMark />}
        {statusText}
      </p>
      {leftOut && (
        <p class="missing-note">
          {leftOutAttachmentsNote(missingAttachments, unreadableAttachments)}
        </p>
      )}
    </div>
  );
}

/// The mark before a sentence that tells of a failure, so that colour is not all that says so.
/// Drawn by the style sheet: the sentence itself is what is read.
function ErrorMark() {
  return <span class="error-mark" aria-hidden="true" />;
}

/// True while no listing has given any conversation: nothing to search or to name.
const hasNoList = (state: ScreenState) => state.conversations.length === 0;

function Sidebar({ store }: ScreenProps) {
  return (
    <aside class="conversation-sidebar" aria-label="Conversations">
      <header class="sidebar-header">
        <div>
          <p class="app-name">Parlivo</p>
          <h1>Conversations</h1>
        </div>
        <span class="local-badge">Local</span>
      </header>
      <SourceChoice store={store} />
      <SearchField store={store} />
      <ListingLine store={store} />
      <SidebarList store={store} />
      <SelectionLine store={store} />
      <footer class="sidebar-footer">
        <ContactsButton store={store} />
        <AddBackupWithoutChoice store={store} />
        <p>Tout reste sur ce Mac</p>
      </footer>
    </aside>
  );
}

function SearchField({ store }: ScreenProps) {
  const searchText = useScreenValue(store, (state) => state.searchText);
  const noList = useScreenValue(store, hasNoList);
  const inputRef = useRef<HTMLInputElement>(null);
  return (
    <label class={noList ? "search-field is-disabled" : "search-field"}>
      <span class="sr-only">Rechercher une conversation</span>
      <span aria-hidden="true">⌕</span>
      <input
        ref={inputRef}
        type="text"
        placeholder="Rechercher un nom ou un numéro"
        value={searchText}
        disabled={noList}
        onInput={(event) => store.setSearchText(event.currentTarget.value)}
        onKeyDown={(event) => {
          // Escape clears the search, as in the search fields of the Mac's own applications.
          if (event.key === "Escape" && event.currentTarget.value !== "") {
            event.preventDefault();
            store.setSearchText("");
          }
        }}
      />
      {/* As in the Mac's search fields: a clear button while there is text, out of the Tab order
          (Escape clears from the keyboard), leaving the focus in the field. The field comes
          first, so the label names the field. */}
      {searchText !== "" && (
        <button
          type="button"
          class="search-clear"
          tabIndex={-1}
          aria-label="Effacer la recherche"
          onClick={() => {
            store.setSearchText("");
            inputRef.current?.focus();
          }}
        >
          <span aria-hidden="true">×</span>
        </button>
      )}
    </label>
  );
}

/// Says that the list is being read while a listing is under way; the rows already shown stay
/// until its answer.
function ListingLine({ store }: ScreenProps) {
  const listingUnderWay = useScreenValue(store, (state) => state.listingUnderWay);
  return (
    <p class="list-loading" role="status">
      {listingUnderWay ? "Chargement de la liste…" : ""}
    </p>
  );
}

function SidebarList({ store }: ScreenProps) {
  const conversations = useScreenValue(store, (state) => state.conversations);
  const searchText = useScreenValue(store, (state) => state.searchText);
  const selectedId = useScreenValue(store, (state) => state.selectedId);
  const selectedIds = useScreenValue(store, (state) => state.selectedIds);
  const accessNeeded = useScreenValue(store, (state) => state.accessNeeded);
  const exportsUnderWay = useScreenValue(store, (state) => state.exportsUnderWay);
  const batchExport = useScreenValue(store, (state) => state.batchExport);
  return (
    <ConversationList
      store={store}
      conversations={conversations}
      searchText={searchText}
      selectedId={selectedId}
      selectedIds={selectedIds}
      accessNeeded={accessNeeded}
      exportsUnderWay={exportsUnderWay}
      batchExport={batchExport}
    />
  );
}

function ContactsButton({ store }: ScreenProps) {
  const contactsEnabled = useScreenValue(store, (state) => state.contactsEnabled);
  const noList = useScreenValue(store, hasNoList);
  // Once disabled, the button can no longer hold the focus: it goes to the list, where the
  // names now show.
  const buttonRef = useFocusHandOff<HTMLButtonElement>(!contactsEnabled && !noList, listOrSearch);
  return (
    <button
      ref={buttonRef}
      type="button"
      class="text-action"
      disabled={contactsEnabled || noList}
      onClick={() => void store.requestContactNames()}
    >
      {contactsEnabled ? "Noms des contacts activés" : "Afficher les noms des contacts…"}
    </button>
  );
}

/// A locked backup's password comes first, then access needed; otherwise the export form for a
/// selected conversation, else the welcome text.
function DetailContent({ store }: ScreenProps) {
  const locked = useScreenValue(store, (state) => isLocked(chosenSource(state)));
  const accessNeeded = useScreenValue(store, (state) => state.accessNeeded);
  const historyMissing = useScreenValue(store, (state) => state.historyMissing);
  const conversation = useScreenValue(store, selectedConversation);
  const severalSelected = useScreenValue(store, (state) => state.selectedIds.size > 1);
  // Once access is granted, a focus left on the access request's buttons goes to the list.
  const permissionRef = useFocusHandOff<HTMLDivElement>(
    accessNeeded || historyMissing,
    listOrSearch,
  );
  if (locked) {
    return <BackupUnlock store={store} />;
  }
  if (accessNeeded) {
    return <PermissionState store={store} containerRef={permissionRef} />;
  }
  if (historyMissing) {
    return <HistoryMissingState store={store} containerRef={permissionRef} />;
  }
  if (severalSelected) {
    return <SelectionDetail store={store} />;
  }
  if (conversation !== undefined) {
    return <ExportDetail store={store} conversation={conversation} />;
  }
  return <WelcomeState />;
}

interface PermissionStateProps extends ScreenProps {
  containerRef: RefObject<HTMLDivElement | null>;
}

function PermissionState({ store, containerRef }: PermissionStateProps) {
  return (
    <div class="permission-state" ref={containerRef}>
      <div class="permission-icon" aria-hidden="true">
        ⌘
      </div>
      <h2>Autoriser l’accès à Messages</h2>
      <p>
        Parlivo lit uniquement la base Messages de ce Mac pour préparer votre ZIP. Rien n’est envoyé
        en ligne.
      </p>
      <button type="button" class="primary-action" onClick={() => void store.openAccessSettings()}>
        Ouvrir {settingsAppName()}
      </button>
      <RefreshButton store={store} label="J’ai autorisé l’accès · Actualiser" />
    </div>
  );
}

/// Reads the list again; while a listing is under way it says so, and a press changes nothing.
function RefreshButton({ store, label }: ScreenProps & { label: string }) {
  const reading = useScreenValue(store, (state) => state.listingUnderWay);
  return (
    <button
      type="button"
      class="text-action refresh-action"
      aria-disabled={reading ? "true" : undefined}
      onClick={() => {
        if (!store.getState().listingUnderWay) {
          void store.loadConversations();
        }
      }}
    >
      {reading ? "Lecture de Messages…" : label}
    </button>
  );
}

/// This Mac holds no Messages history at all (the status line says so): no access to ask for,
/// only a list to read again once Messages has been used.
function HistoryMissingState({ store, containerRef }: PermissionStateProps) {
  return (
    <div class="permission-state" ref={containerRef}>
      <div class="permission-icon" aria-hidden="true">
        ⌘
      </div>
      <h2>Aucune conversation à exporter</h2>
      <p>
        Parlivo exporte les conversations que l’app Messages garde sur ce Mac. Il n’y en a aucune
        pour l’instant.
      </p>
      <RefreshButton store={store} label="Actualiser" />
    </div>
  );
}

interface ExportDetailProps extends ScreenProps {
  conversation: ConversationSummary;
}

/// After a press on a form's button, a field left empty takes the focus, which reads out the
/// sentence beside it, at every press.
export function focusFirstInvalidField(form: HTMLFormElement, store: ScreenStore) {
  const { fieldErrors } = store.getState();
  const invalid =
    fieldErrors.selfName !== ""
      ? form.querySelector<HTMLElement>(".form-field input")
      : fieldErrors.destination !== ""
        ? form.querySelector<HTMLElement>(".destination-row .secondary-action")
        : null;
  invalid?.focus();
}

/// The folder the ZIPs go to, the button that chooses it, and the sentence that marks it when
/// none is chosen.
export function DestinationRow({ store, label }: ScreenProps & { label: string }) {
  const exportDirectory = useScreenValue(store, (state) => state.exportDirectory);
  const destinationError = useScreenValue(store, (state) => state.fieldErrors.destination);
  return (
    <>
      <div class={destinationError === "" ? "destination-row" : "destination-row is-invalid"}>
        <div>
          <small>{label}</small>
          {exportDirectory === "" ? (
            <strong>Aucun emplacement choisi</strong>
          ) : (
            <FolderPath path={exportDirectory} />
          )}
        </div>
        <button
          type="button"
          class="secondary-action"
          aria-describedby={destinationError === "" ? undefined : "destination-error"}
          onClick={() => void store.chooseExportDirectory()}
        >
          Choisir…
        </button>
      </div>
      <FieldError id="destination-error" text={destinationError} />
    </>
  );
}

function ExportDetail({ store, conversation }: ExportDetailProps) {
  const archivePath = useScreenValue(store, (state) => state.archivePath);
  const exporting = useScreenValue(store, (state) => selectedExportProgress(state) !== null);
  const cardRef = useRef<HTMLDivElement>(null);
  // Where the focus goes when the export's Cancel button goes, however the export ended: back
  // to the button that started it, whence Tab reaches the archive made, if any.
  const afterExport = () => cardRef.current?.querySelector<HTMLElement>(".export-button");
  return (
    <div class="export-detail">
      <header class="detail-header">
        <span class="avatar avatar-large" aria-hidden="true">
          {avatarInitial(conversation.title)}
        </span>
        <div>
          <p>Conversation sélectionnée</p>
          <h2 onMouseEnter={showWholeTextWhenCut}>{conversation.title}</h2>
          <OverviewLine store={store} />
        </div>
      </header>
      <div class="detail-card" ref={cardRef}>
        <div class="card-heading">
          <h3>Créer un ZIP pour Marvek</h3>
          <p>Le texte et les médias présents sur ce Mac, réunis dans un seul ZIP.</p>
        </div>
        {/* A form, so that Return in the name field presses "Créer le ZIP" as in a Mac dialog. */}
        <form
          class="export-form"
          onSubmit={(event) => {
            event.preventDefault();
            void store.createArchive();
            focusFirstInvalidField(event.currentTarget, store);
          }}
        >
          <SelfNameField store={store} />
          <p class="field-hint">Il permet d’identifier vos propres messages.</p>
          <ConvertMediaField store={store} />
          <PeriodField store={store} />
          <DestinationRow store={store} label="Enregistrer le ZIP dans" />
          {/* Not disabled while this conversation's ZIP is made, so that it keeps the focus;
              a press then only says that the ZIP is under way. */}
          <button
            type="submit"
            class="primary-action export-button"
            aria-disabled={exporting ? "true" : undefined}
          >
            Créer le ZIP
          </button>
        </form>
        <ExportProgressView store={store} focusAfter={afterExport} />
        {/* The archive of an earlier export is not offered beside the one being made. */}
        {archivePath !== "" && !exporting && (
          <button
            type="button"
            class="text-action reveal-action"
            onClick={() => void store.revealArchive()}
          >
            {revealLabel()}
          </button>
        )}
        {archivePath !== "" && hasMacConventions() && (
          <MacArchiveActions store={store} archivePath={archivePath} />
        )}
      </div>
    </div>
  );
}

/// Where an element is on the page, as the native side places what it shows for it.
function pageRectOf(element: Element) {
  const { x, y, width, height } = element.getBoundingClientRect();
  return { x, y, width, height };
}

/// The Mac's ways of sending the archive on: the share picker (AirDrop to the iPhone that
/// imports it, Mail, Messages), and the archive itself to drag onto the Finder or the Dock,
/// which only a pointer can do (the keyboard has the share and reveal buttons).
function MacArchiveActions({ store, archivePath }: ScreenProps & { archivePath: string }) {
  return (
    <div class="archive-actions">
      <button
        type="button"
        class="text-action share-action"
        onClick={(event) => void store.shareArchive(pageRectOf(event.currentTarget))}
      >
        Partager…
      </button>
      <span
        class="archive-file"
        aria-hidden="true"
        title="Faites glisser le ZIP vers le Finder ou le Dock"
        onPointerDown={(event) => void store.armArchiveDrag(pageRectOf(event.currentTarget))}
      >
        {fileNameOf(archivePath)}
      </span>
    </div>
  );
}

/// The destination folder on one line, shortened in its middle so that the folder's own name
/// stays in view; the whole path is what assistive technology reads and what the tooltip shows.
export function FolderPath({ path }: { path: string }) {
  const lastSeparator = path.lastIndexOf("/", path.length - 2);
  const head = path.slice(0, lastSeparator + 1);
  const tail = path.slice(lastSeparator + 1);
  return (
    <strong class="folder-path" title={path}>
      <span class="sr-only">{path}</span>
      <span class="path-head" aria-hidden="true">
        {head}
      </span>
      <span class="path-tail" aria-hidden="true">
        {tail}
      </span>
    </strong>
  );
}

export function ConvertMediaField({ store }: ScreenProps) {
  const convertMedia = useScreenValue(store, (state) => state.convertMedia);
  return (
    <label class="check-field">
      <input
        type="checkbox"
        checked={convertMedia}
        onChange={(event) => store.setConvertMedia(event.currentTarget.checked)}
      />
      {/* The last two words held together, so that "partout" never ends up alone on a line. */}
      <span>
        Convertir les photos et les messages vocaux pour qu’ils s’ouvrent{"\u00A0"}partout
      </span>
    </label>
  );
}

export function SelfNameField({ store }: ScreenProps) {
  const selfName = useScreenValue(store, (state) => state.selfName);
  const error = useScreenValue(store, (state) => state.fieldErrors.selfName);
  return (
    <>
      <label class={error === "" ? "form-field" : "form-field is-invalid"}>
        <span>Votre nom dans le ZIP</span>
        <input
          type="text"
          value={selfName}
          aria-invalid={error === "" ? undefined : "true"}
          aria-describedby={error === "" ? undefined : "self-name-error"}
          onInput={(event) => store.setSelfName(event.currentTarget.value)}
        />
      </label>
      <FieldError id="self-name-error" text={error} />
    </>
  );
}

/// What is wrong with the field just above, in the colour and with the mark of an error; a live
/// region always there, so that the sentence is read out as it appears.
export function FieldError({ id, text }: { id: string; text: string }) {
  return (
    <p id={id} class="field-error" aria-live="polite">
      {text !== "" && (
        <>
          <ErrorMark />
          {text}
        </>
      )}
    </p>
  );
}

interface ExportProgressProps extends ScreenProps {
  /// Where the focus goes when the Cancel button held it and the export ends.
  focusAfter: () => HTMLElement | null | undefined;
}

/// The selected conversation's export under way: a bar for the current step, the step's name
/// (or that the export waits for another one), and a way to stop it.
function ExportProgressView({ store, focusAfter }: ExportProgressProps) {
  const progress = useScreenValue(store, selectedExportProgress);
  const waits = useScreenValue(store, selectedExportWaits);
  const areaRef = useFocusHandOff<HTMLDivElement>(progress !== null, focusAfter);
  if (progress === null) {
    return null;
  }
  const bar = waits ? { value: 0, max: 1 } : progressBarValues(progress);
  return (
    <div class="export-progress-area" ref={areaRef}>
      {/* A bar without a value shows work under way without telling how far; its own element,
          so that no value is left on it from a step that had one. */}
      {bar === null ? (
        <progress
          key="indeterminate"
          class="export-progress"
          aria-label="Progression de la création du ZIP"
        />
      ) : (
        <progress
          key="determinate"
          class="export-progress"
          aria-label="Progression de la création du ZIP"
          value={bar.value}
          max={bar.max}
        />
      )}
      <p class="export-phase">{waits ? exportWaitingText : exportPhaseText(progress)}</p>
      <button
        type="button"
        class="secondary-action cancel-action"
        onClick={() => void store.cancelExport()}
      >
        Annuler
      </button>
    </div>
  );
}

function WelcomeState() {
  return (
    <div class="welcome-state">
      <div class="welcome-mark" aria-hidden="true">
        ↗
      </div>
      <h2>Exporter une conversation</h2>
      <p>Sélectionnez une conversation dans la liste pour créer son ZIP.</p>
    </div>
  );
}
