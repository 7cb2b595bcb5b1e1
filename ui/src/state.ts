import type { Bridge, ConversationSummary } from "./bridge";
import { firstCharacter, isBlank, trimWhiteSpace } from "./text";

/// Everything the screen shows. It starts afresh at each launch, except the destination folder.
export interface ScreenState {
  /// The last list returned by `list_conversations`.
  conversations: ConversationSummary[];
  /// `id` of the conversation the user clicked; empty when none.
  selectedId: string;
  /// The search field's content, exactly as typed.
  searchText: string;
  /// The name field's content, exactly as typed.
  selfName: string;
  statusText: string;
  /// The last listing failed.
  accessNeeded: boolean;
  /// A contacts-access request succeeded during this launch.
  contactsEnabled: boolean;
  /// Folder in which the archive is written; empty when none was chosen.
  exportDirectory: string;
  /// Path of the last archive created, until a conversation row is clicked.
  archivePath: string;
}

/// The part of the page's local storage the screen uses.
export type DirectoryStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/// Local storage key of the last chosen destination folder.
export const storedDirectoryKey = "marvek-export-path";

/// The destination folder kept from an earlier launch. A stored value ending in ".txt" names a
/// text file rather than a folder, so it is dropped for good.
export function readStoredDirectory(storage: DirectoryStorage): string {
  const stored = storage.getItem(storedDirectoryKey) ?? "";
  if (stored.toLocaleLowerCase().endsWith(".txt")) {
    storage.removeItem(storedDirectoryKey);
    return "";
  }
  return stored;
}

/// The state at launch.
export function initialState(exportDirectory: string): ScreenState {
  return {
    conversations: [],
    selectedId: "",
    searchText: "",
    selfName: "Moi",
    statusText: "Chargement des conversations…",
    accessNeeded: false,
    contactsEnabled: false,
    exportDirectory,
    archivePath: "",
  };
}

/// The conversations whose title contains the search text, both lower-cased with the user's
/// locale rules; the search text is not trimmed.
export function visibleConversations(state: ScreenState): ConversationSummary[] {
  const needle = state.searchText.toLocaleLowerCase();
  return state.conversations.filter((conversation) => conversation.title.toLocaleLowerCase().includes(needle));
}

/// The selected conversation, looked up in the whole list so that a filter does not hide it.
export function selectedConversation(state: ScreenState): ConversationSummary | undefined {
  if (state.selectedId === "") {
    return undefined;
  }
  return state.conversations.find((conversation) => conversation.id === state.selectedId);
}

/// The letter shown in a conversation's avatar: the title's first character, upper-cased without
/// locale rules, or "?" for a blank title.
export function avatarInitial(title: string): string {
  const trimmed = trimWhiteSpace(title);
  return trimmed === "" ? "?" : firstCharacter(trimmed).toUpperCase();
}

/// The text shown for a call's error value: the native side sends its French sentence as a
/// string, which is shown unchanged.
export function errorText(error: unknown): string {
  if (typeof error === "string") {
    return error;
  }
  if (error instanceof Error) {
    return error.message;
  }
  return JSON.stringify(error) ?? String(error);
}

/// The screen's state and the actions the user can take on it.
export interface ScreenStore {
  getState(): ScreenState;
  /// Calls `listener` after every change; returns the unsubscribe function.
  subscribe(listener: () => void): () => void;
  loadConversations(): Promise<void>;
  openAccessSettings(): Promise<void>;
  requestContactNames(): Promise<void>;
  chooseExportDirectory(): Promise<void>;
  createArchive(): Promise<void>;
  revealArchive(): Promise<void>;
  selectConversation(id: string): void;
  setSearchText(searchText: string): void;
  setSelfName(selfName: string): void;
}

/// Creates the screen's store. Calls may overlap (no control is disabled while one is pending):
/// each applies its own changes to the state current when it settles.
export function createScreenStore(bridge: Bridge, storage: DirectoryStorage): ScreenStore {
  let state = initialState(readStoredDirectory(storage));
  const listeners = new Set<() => void>();

  const update = (changes: Partial<ScreenState>) => {
    state = { ...state, ...changes };
    for (const listener of listeners) {
      listener();
    }
  };

  const loadConversations = async () => {
    try {
      const conversations = await bridge.invoke("list_conversations", {});
      update({
        conversations,
        accessNeeded: false,
        statusText: conversations.length > 0 ? "Choisissez une conversation." : "Aucune conversation trouvée.",
      });
    } catch {
      // Whatever the cause, a failed listing means the database could not be read: the
      // access-needed content explains what to do instead of the raw error.
      update({ accessNeeded: true, statusText: "L’accès à Messages est nécessaire pour afficher vos conversations." });
    }
  };

  return {
    getState: () => state,

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    loadConversations,

    async openAccessSettings() {
      try {
        await bridge.invoke("open_messages_access_settings", {});
        update({ statusText: "Activez Parlivo dans Accès complet au disque, puis revenez ici." });
      } catch (error) {
        update({ statusText: errorText(error) });
      }
    },

    async requestContactNames() {
      update({ statusText: "Demande d’accès aux contacts…" });
      try {
        await bridge.invoke("request_contacts_access", {});
      } catch (error) {
        update({ statusText: errorText(error) });
        return;
      }
      update({ contactsEnabled: true });
      await loadConversations();
      update({ statusText: "Les noms des contacts ont été actualisés." });
    },

    async chooseExportDirectory() {
      const options = {
        title: "Choisir où enregistrer le ZIP d’export",
        directory: true,
        multiple: false,
        ...(state.exportDirectory === "" ? {} : { defaultPath: state.exportDirectory }),
      };
      let chosen: string | null;
      try {
        chosen = await bridge.openFolderDialog(options);
      } catch {
        // A dialog that fails to open leaves everything as it was; there is nothing to report.
        return;
      }
      if (chosen === null) {
        return;
      }
      storage.setItem(storedDirectoryKey, chosen);
      update({ exportDirectory: chosen });
    },

    async createArchive() {
      if (state.selectedId === "" || state.exportDirectory === "" || isBlank(state.selfName)) {
        update({ statusText: "Choisissez une conversation et un emplacement." });
        return;
      }
      update({ statusText: "Création du fichier…" });
      try {
        const archivePath = await bridge.invoke("export_conversation", {
          conversationId: state.selectedId,
          conversationName: selectedConversation(state)?.title ?? "Conversation",
          selfName: trimWhiteSpace(state.selfName),
          outputDirectory: state.exportDirectory,
        });
        update({ archivePath, statusText: "Le ZIP est prêt." });
      } catch (error) {
        update({ statusText: errorText(error) });
      }
    },

    async revealArchive() {
      try {
        await bridge.revealItemInDir(state.archivePath);
      } catch {
        // Showing the archive is a convenience; its outcome is not reported.
      }
    },

    selectConversation(id) {
      update({ selectedId: id, archivePath: "" });
    },

    setSearchText(searchText) {
      update({ searchText });
    },

    setSelfName(selfName) {
      update({ selfName });
    },
  };
}
