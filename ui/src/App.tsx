import { useEffect, useState } from "preact/hooks";
import type { ConversationSummary, ExportProgress } from "./bridge";
import {
  avatarInitial,
  exportPhaseText,
  missingAttachmentsNote,
  progressBarValues,
  selectedConversation,
  visibleConversations,
  type ScreenState,
  type ScreenStore,
} from "./state";

/// The store's current state, redrawn on every change.
function useScreenState(store: ScreenStore): ScreenState {
  const [state, setState] = useState(store.getState());
  useEffect(() => {
    setState(store.getState());
    return store.subscribe(() => setState(store.getState()));
  }, [store]);
  return state;
}

interface ScreenProps {
  store: ScreenStore;
}

/// The whole screen: the conversation list on the left, the selected conversation on the right.
export function App({ store }: ScreenProps) {
  const state = useScreenState(store);
  return (
    <main class="messenger-shell">
      <Sidebar store={store} state={state} />
      <section class="detail-pane" aria-live="polite">
        <DetailContent store={store} state={state} />
        {state.missingAttachments > 0 ? (
          // The note goes under the status line, which it pushes up by its own height.
          <div class="status-area">
            <p class="status-line">{state.statusText}</p>
            <p class="missing-note">{missingAttachmentsNote(state.missingAttachments)}</p>
          </div>
        ) : (
          <p class="status-line">{state.statusText}</p>
        )}
      </section>
    </main>
  );
}

interface PartProps extends ScreenProps {
  state: ScreenState;
}

function Sidebar({ store, state }: PartProps) {
  const conversations = visibleConversations(state);
  return (
    <aside class="conversation-sidebar" aria-label="Conversations">
      <header class="sidebar-header">
        <div>
          <p class="app-name">Parlivo</p>
          <h1>Conversations</h1>
        </div>
        <span class="local-badge">Local</span>
      </header>
      <label class="search-field">
        <span class="sr-only">Rechercher une conversation</span>
        <span aria-hidden="true">⌕</span>
        <input
          type="text"
          placeholder="Rechercher un nom ou un numéro"
          value={state.searchText}
          onInput={(event) => store.setSearchText(event.currentTarget.value)}
        />
      </label>
      <div class="conversation-list" role="list">
        {conversations.map((conversation) => (
          <ConversationRow
            key={conversation.id}
            conversation={conversation}
            selected={conversation.id === state.selectedId}
            onSelect={() => store.selectConversation(conversation.id)}
          />
        ))}
        {!state.accessNeeded && conversations.length === 0 && (
          <p class="empty-list">Aucune conversation correspondante.</p>
        )}
      </div>
      <footer class="sidebar-footer">
        <button
          type="button"
          class="text-action"
          disabled={state.contactsEnabled}
          onClick={() => void store.requestContactNames()}
        >
          {state.contactsEnabled ? "Noms des contacts activés" : "Afficher les noms des contacts…"}
        </button>
        <p>Tout reste sur ce Mac</p>
      </footer>
    </aside>
  );
}

interface ConversationRowProps {
  conversation: ConversationSummary;
  selected: boolean;
  onSelect: () => void;
}

function ConversationRow({ conversation, selected, onSelect }: ConversationRowProps) {
  return (
    <button type="button" class={selected ? "conversation-row is-selected" : "conversation-row"} onClick={onSelect}>
      <span class="avatar" aria-hidden="true">
        {avatarInitial(conversation.title)}
      </span>
      <span class="conversation-copy">
        <strong>{conversation.title}</strong>
        <small>{conversation.is_group ? "Groupe iMessage" : "Conversation iMessage"}</small>
      </span>
    </button>
  );
}

/// Access needed comes first; otherwise the export form for a selected conversation, else the
/// welcome text.
function DetailContent({ store, state }: PartProps) {
  if (state.accessNeeded) {
    return <PermissionState store={store} />;
  }
  const conversation = selectedConversation(state);
  if (conversation !== undefined) {
    return <ExportDetail store={store} state={state} conversation={conversation} />;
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

interface ExportDetailProps extends PartProps {
  conversation: ConversationSummary;
}

function ExportDetail({ store, state, conversation }: ExportDetailProps) {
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
        <label class="form-field">
          <span>Votre nom dans le fichier</span>
          <input
            type="text"
            value={state.selfName}
            onInput={(event) => store.setSelfName(event.currentTarget.value)}
          />
        </label>
        <p class="field-hint">Il permet d’identifier vos propres messages.</p>
        <div class="destination-row">
          <div>
            <small>Enregistrer le ZIP dans</small>
            <strong>{state.exportDirectory === "" ? "Aucun emplacement choisi" : state.exportDirectory}</strong>
          </div>
          <button type="button" class="secondary-action" onClick={() => void store.chooseExportDirectory()}>
            Choisir…
          </button>
        </div>
        <button type="button" class="primary-action export-button" onClick={() => void store.createArchive()}>
          Créer le ZIP
        </button>
        {state.exportProgress !== null && <ExportProgressView store={store} progress={state.exportProgress} />}
        {state.archivePath !== "" && (
          <button type="button" class="text-action reveal-action" onClick={() => void store.revealArchive()}>
            Afficher dans le Finder
          </button>
        )}
      </div>
    </div>
  );
}

interface ExportProgressProps extends ScreenProps {
  progress: ExportProgress;
}

/// The export under way: a bar for the current step, the step's name, and a way to stop it.
function ExportProgressView({ store, progress }: ExportProgressProps) {
  const { value, max } = progressBarValues(progress);
  return (
    <div class="export-progress-area">
      <progress class="export-progress" value={value} max={max} />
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
