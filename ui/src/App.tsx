import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ConversationSummary } from "./bridge";
import { ConversationList } from "./ConversationList";
import { OverviewLine, PeriodField } from "./PeriodField";
import {
  avatarInitial,
  exportPhaseText,
  leftOutAttachmentsNote,
  progressBarValues,
  selectedConversation,
  selectedExportProgress,
  selectedExportWaits,
  settingsAppName,
  exportWaitingText,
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

interface ScreenProps {
  store: ScreenStore;
}

/// Keeps the keyboard focus on a control when the one holding it goes away or is disabled.
/// While `holds` is true, the element behind the returned ref may hold the focus; the first
/// drawing after it turns false moves a focus still inside that element to `next()`, instead of
/// leaving it to fall to the page's body.
function useFocusHandOff<T extends HTMLElement>(holds: boolean, next: () => HTMLElement | null | undefined) {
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
      if (event.key !== "Escape" || event.defaultPrevented || selectedExportProgress(store.getState()) === null) {
        return;
      }
      event.preventDefault();
      void store.cancelExport();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [store]);
}

/// The whole screen: the conversation list on the left, the selected conversation on the right.
export function App({ store }: ScreenProps) {
  useEscapeCancelsExport(store);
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
  // A new paragraph for each status set, so that a sentence repeated word for word is added to
  // the live region again and read again.
  const statusCount = useScreenValue(store, (state) => state.statusCount);
  const missingAttachments = useScreenValue(store, (state) => state.missingAttachments);
  const unreadableAttachments = useScreenValue(store, (state) => state.unreadableAttachments);
  const leftOut = missingAttachments > 0 || unreadableAttachments > 0;
  return (
    <div class={leftOut ? "status-area with-note" : "status-area"} aria-live="polite">
      <p key={statusCount} class="status-line">
        {statusText}
      </p>
      {leftOut && <p class="missing-note">{leftOutAttachmentsNote(missingAttachments, unreadableAttachments)}</p>}
    </div>
  );
}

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
      <SearchField store={store} />
      <ListingLine store={store} />
      <SidebarList store={store} />
      <footer class="sidebar-footer">
        <ContactsButton store={store} />
        <p>Tout reste sur ce Mac</p>
      </footer>
    </aside>
  );
}

function SearchField({ store }: ScreenProps) {
  const searchText = useScreenValue(store, (state) => state.searchText);
  return (
    <label class="search-field">
      <span class="sr-only">Rechercher une conversation</span>
      <span aria-hidden="true">⌕</span>
      <input
        type="text"
        placeholder="Rechercher un nom ou un numéro"
        value={searchText}
        onInput={(event) => store.setSearchText(event.currentTarget.value)}
        onKeyDown={(event) => {
          // Escape clears the search, as in the search fields of the Mac's own applications.
          if (event.key === "Escape" && event.currentTarget.value !== "") {
            event.preventDefault();
            store.setSearchText("");
          }
        }}
      />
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
  const accessNeeded = useScreenValue(store, (state) => state.accessNeeded);
  return (
    <ConversationList
      store={store}
      conversations={conversations}
      searchText={searchText}
      selectedId={selectedId}
      accessNeeded={accessNeeded}
    />
  );
}

function ContactsButton({ store }: ScreenProps) {
  const contactsEnabled = useScreenValue(store, (state) => state.contactsEnabled);
  // Once disabled, the button can no longer hold the focus: it goes to the list, where the
  // names now show.
  const buttonRef = useFocusHandOff<HTMLButtonElement>(!contactsEnabled, listOrSearch);
  return (
    <button
      ref={buttonRef}
      type="button"
      class="text-action"
      disabled={contactsEnabled}
      onClick={() => void store.requestContactNames()}
    >
      {contactsEnabled ? "Noms des contacts activés" : "Afficher les noms des contacts…"}
    </button>
  );
}

/// Access needed comes first; otherwise the export form for a selected conversation, else the
/// welcome text.
function DetailContent({ store }: ScreenProps) {
  const accessNeeded = useScreenValue(store, (state) => state.accessNeeded);
  const conversation = useScreenValue(store, selectedConversation);
  // Once access is granted, a focus left on the access request's buttons goes to the list.
  const permissionRef = useFocusHandOff<HTMLDivElement>(accessNeeded, listOrSearch);
  if (accessNeeded) {
    return <PermissionState store={store} containerRef={permissionRef} />;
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
      <p>Parlivo lit uniquement la base Messages de ce Mac pour préparer votre ZIP. Rien n’est envoyé en ligne.</p>
      <button type="button" class="primary-action" onClick={() => void store.openAccessSettings()}>
        Ouvrir {settingsAppName()}
      </button>
      <button type="button" class="text-action" onClick={() => void store.loadConversations()}>
        J’ai autorisé l’accès · Actualiser
      </button>
    </div>
  );
}

interface ExportDetailProps extends ScreenProps {
  conversation: ConversationSummary;
}

function ExportDetail({ store, conversation }: ExportDetailProps) {
  const exportDirectory = useScreenValue(store, (state) => state.exportDirectory);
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
          <h2>{conversation.title}</h2>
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
          }}
        >
          <SelfNameField store={store} />
          <p class="field-hint">Il permet d’identifier vos propres messages.</p>
          <ConvertMediaField store={store} />
          <PeriodField store={store} />
          <div class="destination-row">
            <div>
              <small>Enregistrer le ZIP dans</small>
              {exportDirectory === "" ? <strong>Aucun emplacement choisi</strong> : <FolderPath path={exportDirectory} />}
            </div>
            <button type="button" class="secondary-action" onClick={() => void store.chooseExportDirectory()}>
              Choisir…
            </button>
          </div>
          {/* Not disabled while this conversation's ZIP is made, so that it keeps the focus;
              a press then only says that the ZIP is under way. */}
          <button type="submit" class="primary-action export-button" aria-disabled={exporting ? "true" : undefined}>
            Créer le ZIP
          </button>
        </form>
        <ExportProgressView store={store} focusAfter={afterExport} />
        {archivePath !== "" && (
          <button type="button" class="text-action reveal-action" onClick={() => void store.revealArchive()}>
            Afficher dans le Finder
          </button>
        )}
      </div>
    </div>
  );
}

/// The destination folder on one line, shortened in its middle so that the folder's own name
/// stays in view; the whole path is what assistive technology reads and what the tooltip shows.
function FolderPath({ path }: { path: string }) {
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

function ConvertMediaField({ store }: ScreenProps) {
  const convertMedia = useScreenValue(store, (state) => state.convertMedia);
  return (
    <label class="check-field">
      <input
        type="checkbox"
        checked={convertMedia}
        onChange={(event) => store.setConvertMedia(event.currentTarget.checked)}
      />
      <span>Convertir les photos et les messages vocaux pour qu’ils s’ouvrent partout</span>
    </label>
  );
}

function SelfNameField({ store }: ScreenProps) {
  const selfName = useScreenValue(store, (state) => state.selfName);
  return (
    <label class="form-field">
      <span>Votre nom dans le ZIP</span>
      <input type="text" value={selfName} onInput={(event) => store.setSelfName(event.currentTarget.value)} />
    </label>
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
  const { value, max } = progressBarValues(progress);
  return (
    <div class="export-progress-area" ref={areaRef}>
      <progress
        class="export-progress"
        aria-label="Progression de la création du ZIP"
        value={waits ? 0 : value}
        max={waits ? 1 : max}
      />
      <p class="export-phase">{waits ? exportWaitingText : exportPhaseText(progress)}</p>
      <button type="button" class="text-action cancel-action" onClick={() => void store.cancelExport()}>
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
