import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import axe from "axe-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "./App";
import type { ConversationSummary } from "./bridge";
import { createScreenStore } from "./state";
import {
  createFakeBridge,
  createMemoryStorage,
  deferred,
  type FakeResponders,
} from "./testing/fakes";
import { giveConversationListAHeight } from "./testing/layout";

const listed: ConversationSummary[] = [
  { id: "1", title: "Éric Durand", is_group: false },
  { id: "2", title: "Famille", is_group: true },
  { id: "3", title: "+33 6 12 34 56 78", is_group: false },
];

let restoreLayout: () => void;
beforeAll(() => {
  restoreLayout = giveConversationListAHeight();
  document.documentElement.lang = "fr";
  document.title = "Parlivo";
});
afterAll(() => restoreLayout());
afterEach(cleanup);

/// The WCAG 2 A and AA rules that fail the page. Colour contrast needs a layout engine: here it
/// only comes out as "incomplete"; the window's end-to-end test runs the same rules in WebKit.
async function violations(): Promise<string[]> {
  const results = await axe.run(document, {
    runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] },
  });
  return results.violations.map(
    (violation) =>
      `${violation.id}: ${violation.nodes.map((node) => node.target.join(" ")).join(", ")}`,
  );
}

async function screenWith(responders: FakeResponders = {}, stored: Record<string, string> = {}) {
  const bridge = createFakeBridge({ list_conversations: () => listed, ...responders });
  const store = createScreenStore(bridge, createMemoryStorage(stored));
  bridge.events = store;
  render(<App store={store} />);
  await store.loadConversations();
  return { bridge, store };
}

function select(title: string) {
  fireEvent.click(
    screen.getByRole("option", { name: new RegExp(`^${title.replace(/[+]/gu, "\\+")} ?,`) }),
  );
}

const folder = { "marvek-export-path": "/Users/ana/Documents/Exports de Messages" };

/// Each state of the screen, reached as a person would reach it.
const states: [string, () => Promise<unknown>][] = [
  [
    "loading",
    async () => {
      const store = createScreenStore(
        createFakeBridge({ list_conversations: () => deferred<ConversationSummary[]>().promise }),
        createMemoryStorage(),
      );
      render(<App store={store} />);
      void store.loadConversations();
    },
  ],
  ["listed, nothing selected", () => screenWith()],
  ["an empty Messages history", () => screenWith({ list_conversations: () => [] })],
  [
    "a search without result",
    async () => {
      await screenWith();
      fireEvent.input(screen.getByRole("textbox", { name: "Rechercher une conversation" }), {
        target: { value: "zz" },
      });
      await screen.findByText("Aucune conversation correspondante.");
    },
  ],
  [
    "a conversation selected, no folder",
    async () => {
      await screenWith();
      select("Famille");
      await screen.findByRole("button", { name: "Créer le ZIP" });
    },
  ],
  [
    "an export under way and one waiting",
    async () => {
      const { store } = await screenWith(
        { export_conversation: () => deferred<string>().promise },
        folder,
      );
      select("Famille");
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      store.showExportProgress({ phase: "copying", done: 3, total: 12 });
      select("Éric Durand");
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      await screen.findByText("En attente du ZIP en cours…");
    },
  ],
  [
    "a ZIP made, with the note on missing attachments",
    async () => {
      const made = deferred<string>();
      const { store } = await screenWith({ export_conversation: () => made.promise }, folder);
      select("Famille");
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      store.showMissingAttachments(2);
      made.resolve("/Users/ana/Documents/Exports de Messages/Parlivo — Famille.zip");
      await screen.findByRole("button", { name: "Afficher dans le Finder" });
    },
  ],
  [
    "a ZIP made on the Mac, with the share button and the archive to drag",
    async () => {
      (globalThis as { parlivoMacConventions?: boolean }).parlivoMacConventions = true;
      try {
        await screenWith({}, folder);
        select("Famille");
        fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
        await screen.findByRole("button", { name: "Partager…" });
      } finally {
        delete (globalThis as { parlivoMacConventions?: boolean }).parlivoMacConventions;
      }
    },
  ],
  [
    "a search typed, with its clear button",
    async () => {
      await screenWith();
      fireEvent.input(screen.getByRole("textbox", { name: "Rechercher une conversation" }), {
        target: { value: "fa" },
      });
      await screen.findByRole("button", { name: "Effacer la recherche" });
    },
  ],
  [
    "an export reading its conversation, its row marked",
    async () => {
      await screenWith({ export_conversation: () => deferred<string>().promise }, folder);
      select("Famille");
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      await screen.findByText("Lecture de la conversation…");
      await screen.findByText("ZIP en cours");
    },
  ],
  [
    "an export writing its ZIP",
    async () => {
      const { store } = await screenWith(
        { export_conversation: () => deferred<string>().promise },
        folder,
      );
      select("Famille");
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      store.showExportProgress({ phase: "writing", done: 412_000_000, total: 1_600_000_000 });
      await screen.findByText(/^Écriture du ZIP.*412.Mo sur 1,6.Go$/u);
    },
  ],
  [
    "a reveal that found no file manager",
    async () => {
      await screenWith(
        {
          export_conversation: () =>
            "/Users/ana/Documents/Exports de Messages/Parlivo — Famille.zip",
          reveal: () => {
            throw "Impossible d’ouvrir le dossier : aucune application";
          },
        },
        folder,
      );
      select("Famille");
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      fireEvent.click(await screen.findByRole("button", { name: "Afficher dans le Finder" }));
      await screen.findByText("Impossible d’ouvrir le dossier du ZIP.");
    },
  ],
  [
    "access needed",
    () =>
      screenWith({
        list_conversations: () => {
          throw "Impossible d’ouvrir la base Messages.";
        },
      }),
  ],
  [
    "no Messages history on this Mac",
    () =>
      screenWith({
        list_conversations: () => {
          throw "Aucun historique Messages sur ce Mac.";
        },
      }),
  ],
  [
    "both fields of the form marked empty",
    async () => {
      await screenWith();
      select("Famille");
      fireEvent.input(screen.getByRole("textbox", { name: "Votre nom dans le ZIP" }), {
        target: { value: "" },
      });
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      await screen.findByText("Choisissez où enregistrer le ZIP.");
    },
  ],
  [
    "an export failed",
    async () => {
      await screenWith(
        {
          export_conversation: () => {
            throw "Impossible de créer l’archive ZIP choisie.";
          },
        },
        folder,
      );
      select("Famille");
      fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
      await screen.findByText("Impossible de créer l’archive ZIP choisie.");
    },
  ],
  [
    "several conversations selected, counted under the list",
    async () => {
      await screenWith({}, folder);
      select("Éric Durand");
      fireEvent.mouseDown(screen.getByRole("option", { name: /^Famille ?,/u }), { shiftKey: true });
      await screen.findByRole("button", { name: "Créer 2 ZIP" });
    },
  ],
  [
    "the ZIPs of several being made",
    async () => {
      const { store } = await screenWith(
        { export_conversation: () => deferred<string>().promise },
        folder,
      );
      select("Éric Durand");
      fireEvent.mouseDown(screen.getByRole("option", { name: /^Famille ?,/u }), { shiftKey: true });
      fireEvent.click(await screen.findByRole("button", { name: "Créer 2 ZIP" }));
      store.showExportProgress({ phase: "writing", done: 10, total: 100 });
      await screen.findByText("Conversation 1 sur 2 · Éric Durand · Écriture de l’archive…");
    },
  ],
  [
    "the ZIPs of several made, summed up",
    async () => {
      await screenWith({}, folder);
      select("Éric Durand");
      fireEvent.mouseDown(screen.getByRole("option", { name: /^Famille ?,/u }), { shiftKey: true });
      fireEvent.click(await screen.findByRole("button", { name: "Créer 2 ZIP" }));
      await screen.findByText("2 ZIP créés.");
    },
  ],
  [
    "contact names on",
    async () => {
      await screenWith();
      fireEvent.click(screen.getByRole("button", { name: "Afficher les noms des contacts…" }));
      await screen.findByRole("button", { name: "Noms des contacts activés" });
    },
  ],
  ["the backups offered above the list", () => screenWithBackups()],
  [
    "an encrypted backup asking for its password",
    async () => {
      await screenWithBackups();
      fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
      await screen.findByLabelText("Mot de passe de la sauvegarde");
    },
  ],
  [
    "an encrypted backup being unlocked",
    async () => {
      await screenWithBackups({ unlock_source: () => deferred<null>().promise });
      fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
      fireEvent.click(screen.getByRole("button", { name: "Déverrouiller" }));
      await screen.findByText("Déverrouillage de la sauvegarde…");
    },
  ],
  [
    "a backup's unlocking cancelled",
    async () => {
      const unlocking = deferred<null>();
      await screenWithBackups({
        unlock_source: () => unlocking.promise,
        cancel_unlock: () => {
          unlocking.reject("Déverrouillage annulé.");
          return null;
        },
      });
      fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
      fireEvent.click(screen.getByRole("button", { name: "Déverrouiller" }));
      fireEvent.click(await screen.findByRole("button", { name: "Annuler" }));
      await screen.findByText("Déverrouillage annulé.");
    },
  ],
  [
    "a folder added that is not a backup",
    async () => {
      await screenWith({ folderDialog: () => "/Volumes/Disque/Photos" });
      fireEvent.click(screen.getByRole("button", { name: "Ajouter une sauvegarde…" }));
      await screen.findByText("Ce dossier n’est pas une sauvegarde d’iPhone lisible.");
    },
  ],
  [
    "a wrong password for a backup",
    async () => {
      await screenWithBackups({
        unlock_source: () => {
          throw "Mot de passe incorrect pour cette sauvegarde.";
        },
      });
      fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
      fireEvent.click(screen.getByRole("button", { name: "Déverrouiller" }));
      await screen.findByText("Mot de passe incorrect pour cette sauvegarde.");
    },
  ],
  [
    "an unlocked backup listed",
    async () => {
      await screenWithBackups();
      fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
      fireEvent.click(screen.getByRole("button", { name: "Déverrouiller" }));
      await screen.findByRole("button", { name: "Verrouiller" });
    },
  ],
];

/// The screen of a Mac with an encrypted backup and one still being made.
async function screenWithBackups(responders: FakeResponders = {}) {
  const { store } = await screenWith({
    list_sources: () => [
      { id: "mac", name: "Messages sur ce Mac" },
      {
        id: "backup:camille",
        name: "iPhone de Camille",
        date: "2027-01-03T09:30:00",
        encrypted: true,
      },
      {
        id: "backup:paul",
        name: "iPhone de Paul",
        date: "2027-01-03T09:30:00",
        encrypted: false,
        inProgress: true,
      },
    ],
    ...responders,
  });
  await store.loadSources();
}

describe("the page under the WCAG 2 A and AA checks", () => {
  it.each(states)("has no violation: %s", async (_state, reach) => {
    await reach();
    expect(await violations()).toEqual([]);
  });
});
