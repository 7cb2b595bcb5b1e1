import { useEffect, useState } from "preact/hooks";
import type { ConversationSummary } from "./bridge";
import { ConversationList } from "./ConversationList";
import {
  avatarInitial,
  exportPhaseText,
  missingAttachmentsNote,
  progressBarValues,
  selectedConversation,
  selectedExportProgress,
  type ScreenState,
  type ScreenStore,
} from "./state";

/// The part of the store's state that `select` picks, drawn again only when that part changes
/// (compared by identity), so that a progress report or a letter typed in the name field does
/// not redraw the conversation list.
function useScreenValue<T>(store: ScreenStore, select: (state: ScreenState) => T): T {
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

/// The whole screen: the conversation list on the left, the selected conversation on the right.
export function App({ store }: ScreenProps) {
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
  const missingAttachments = useScreenValue(store, (state) => state.missingAttachments);
  return (
    <div class={missingAttachments > 0 ? "status-area with-note" : "status-area"} aria-live="polite">
      <p class="status-line">{statusText}</p>
      {missingAttachments > 0 && <p class="missing-note">{missingAttachmentsNote(missingAttachments)}</p>}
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
      />
    </label>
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
  return (
    <button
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
  if (accessNeeded) {
    return <PermissionState store={store} />;
  }
  if (conversation !== undefined) {
    return <ExportDetail store={store} conversation={conversation} />;
  }
  return <WelcomeState />;
}

function PermissionState({ store }: ScreenProps) {
  return (
    <div class="permission-state">
      <div class="permission-icon" aria-hidden="true">
        ⌘
      </div>
      <h2>Autoriser l’accès à Messages</h2>
      <p>Parlivo lit uniquement la base Messages de ce Mac pour préparer votre fichier. Rien n’est envoyé en ligne.</p>
      <button type="button" class="primary-action" onClick={() => void store.openAccessSettings()}>
        Ouvrir Réglages système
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
  return (
    <div class="export-detail">
      <header class="detail-header">
        <span class="avatar avatar-large" aria-hidden="true">
          {avatarInitial(conversation.title)}
        </span>
        <div>
          <p>Conversation sélectionnée</p>
          <h2>{conversation.title}</h2>
        </div>
      </header>
      <div class="detail-card">
        <div class="card-heading">
          <h3>Créer un ZIP pour Marvek</h3>
          <p>Le texte et les médias présents sur ce Mac, dans une archive unique.</p>
        </div>
        <SelfNameField store={store} />
        <p class="field-hint">Il permet d’identifier vos propres messages.</p>
        <div class="destination-row">
          <div>
            <small>Enregistrer le ZIP dans</small>
            <strong>{exportDirectory === "" ? "Aucun emplacement choisi" : exportDirectory}</strong>
          </div>
          <button type="button" class="secondary-action" onClick={() => void store.chooseExportDirectory()}>
            Choisir…
          </button>
        </div>
        <button type="button" class="primary-action export-button" onClick={() => void store.createArchive()}>
          Créer le ZIP
        </button>
        <ExportProgressView store={store} />
        {archivePath !== "" && (
          <button type="button" class="text-action reveal-action" onClick={() => void store.revealArchive()}>
            Afficher dans le Finder
          </button>
        )}
      </div>
    </div>
  );
}

function SelfNameField({ store }: ScreenProps) {
  const selfName = useScreenValue(store, (state) => state.selfName);
  return (
    <label class="form-field">
      <span>Votre nom dans le fichier</span>
      <input type="text" value={selfName} onInput={(event) => store.setSelfName(event.currentTarget.value)} />
    </label>
  );
}

/// The selected conversation's export under way: a bar for the current step, the step's name,
/// and a way to stop it.
function ExportProgressView({ store }: ScreenProps) {
  const progress = useScreenValue(store, selectedExportProgress);
  if (progress === null) {
    return null;
  }
  const { value, max } = progressBarValues(progress);
  return (
    <div class="export-progress-area">
      <progress
        class="export-progress"
        aria-label="Progression de la création du ZIP"
        value={value}
        max={max}
      />
      <p class="export-phase">{exportPhaseText(progress)}</p>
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
      <p>Sélectionnez une conversation dans la liste pour créer son fichier texte.</p>
    </div>
  );
}
