import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "./App";
import type { ConversationSummary, MessageSource } from "./bridge";
import { onlyBackup, sourceLabel } from "./sources";
import { createScreenStore, historyMissingText } from "./state";
import {
  createFakeBridge,
  createMemoryStorage,
  deferred,
  type FakeResponders,
} from "./testing/fakes";
import { giveConversationListAHeight } from "./testing/layout";

const mac: MessageSource = { id: "mac", name: "Messages sur ce Mac" };
const camille: MessageSource = {
  id: "backup:00008110-000A1B2C3D4E5F60",
  name: "iPhone de Camille",
  date: "2027-01-03T09:30:00",
  system: "17.5",
  encrypted: true,
};
const paul: MessageSource = {
  id: "backup:00008110-0000INPROGRESS",
  name: "iPhone de Paul",
  date: "2027-01-01T20:00:00",
  system: "17.5",
  encrypted: false,
  inProgress: true,
};
const onMac: ConversationSummary[] = [{ id: "1", title: "Éric Durand", is_group: false }];
const onPhone: ConversationSummary[] = [{ id: "1", title: "Léa", is_group: false }];
const wrongPassword = "Mot de passe incorrect pour cette sauvegarde.";

let restoreLayout: () => void;
beforeAll(() => {
  restoreLayout = giveConversationListAHeight();
});
afterAll(() => restoreLayout());
afterEach(cleanup);

async function screenWith(responders: FakeResponders = {}) {
  const bridge = createFakeBridge({
    list_sources: () => [mac, camille, paul],
    list_conversations: (args) => (args.sourceId === camille.id ? onPhone : onMac),
    unlock_source: (args) => {
      if (args.password !== "parlivo-demo") {
        throw wrongPassword;
      }
      return null;
    },
    ...responders,
  });
  const store = createScreenStore(
    bridge,
    createMemoryStorage({ "marvek-export-path": "/Users/ana/Exports" }),
  );
  render(<App store={store} />);
  await Promise.all([store.loadConversations(), store.loadSources()]);
  return { bridge, store };
}

function unlockWith(password: string) {
  const field = screen.getByLabelText("Mot de passe de la sauvegarde") as HTMLInputElement;
  fireEvent.input(field, { target: { value: password } });
  fireEvent.click(screen.getByRole("button", { name: "Déverrouiller" }));
  return field;
}

describe("sourceLabel", () => {
  it.each([
    [mac, "Messages sur ce Mac"],
    [camille, "iPhone de Camille · sauvegarde du 3 janvier 2027"],
    [
      { ...camille, date: "2027-02-01T08:00:00" },
      "iPhone de Camille · sauvegarde du 1er février 2027",
    ],
    [paul, "iPhone de Paul · sauvegarde en cours"],
  ])("names %o as the choice shows it", (source, label) => {
    expect(sourceLabel(source)).toBe(label);
  });
});

describe("the source choice", () => {
  it("is not shown when the Mac's own Messages are the only source", async () => {
    await screenWith({ list_sources: () => [mac] });
    expect(screen.queryByRole("group", { name: "Source" })).toBeNull();
  });

  it("offers the Mac and each backup, with a lock on the encrypted one and the one in progress not selectable", async () => {
    await screenWith();
    expect(screen.getByRole("radio", { name: "Messages sur ce Mac" })).toHaveProperty(
      "checked",
      true,
    );
    const encrypted = screen.getByRole("radio", {
      name: /^iPhone de Camille · sauvegarde du 3 janvier 2027 ?, sauvegarde chiffrée$/u,
    });
    expect(encrypted).toHaveProperty("disabled", false);
    expect(
      screen.getByRole("radio", { name: "iPhone de Paul · sauvegarde en cours" }),
    ).toHaveProperty("disabled", true);
  });

  it("asks for a locked backup's password, unlocks it and lists, describes and exports from it", async () => {
    const { bridge, store } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    expect(store.getState()).toMatchObject({ sourceId: camille.id, conversations: [] });
    const field = screen.getByLabelText("Mot de passe de la sauvegarde") as HTMLInputElement;
    expect(field.type).toBe("password");
    // Nothing is read from it before it is unlocked.
    expect(bridge.calls.filter((call) => call.command === "list_conversations")).toHaveLength(1);

    const unlocking = deferred<null>();
    bridge.respond({ unlock_source: () => unlocking.promise });
    unlockWith("parlivo-demo");
    await screen.findByText("Déverrouillage de la sauvegarde…");
    expect(field.value).toBe("");
    expect(JSON.stringify(store.getState())).not.toContain("parlivo-demo");
    unlocking.resolve(null);

    await screen.findByRole("option", { name: /^Léa ?,/u });
    expect(screen.queryByLabelText("Mot de passe de la sauvegarde")).toBeNull();
    expect(bridge.calls).toContainEqual({
      command: "unlock_source",
      args: { sourceId: camille.id, password: "parlivo-demo" },
    });
    expect(bridge.calls.at(-1)).toEqual({
      command: "list_conversations",
      args: { sourceId: camille.id },
    });

    fireEvent.click(screen.getByRole("option", { name: /^Léa ?,/u }));
    await waitFor(() =>
      expect(bridge.calls.at(-1)).toMatchObject({
        command: "describe_conversation",
        args: { conversationId: "1", sourceId: camille.id },
      }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Créer le ZIP" }));
    await waitFor(() =>
      expect(bridge.calls.find((call) => call.command === "export_conversation")).toMatchObject({
        args: { conversationId: "1", conversationName: "Léa", sourceId: camille.id },
      }),
    );
    expect(JSON.stringify(store.getState())).not.toContain("parlivo-demo");
  });

  it("tells of a wrong password beside the field, and keeps the backup locked", async () => {
    const { store } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    const field = unlockWith("soleil");
    await screen.findByText(wrongPassword);
    expect(field.value).toBe("");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(field.getAttribute("aria-describedby")!)?.textContent).toBe(
      wrongPassword,
    );
    expect(store.getState()).toMatchObject({
      conversations: [],
      unlockError: wrongPassword,
      unlockingSourceId: "",
    });
    expect(JSON.stringify(store.getState())).not.toContain("soleil");
  });

  it("locks an unlocked backup again with Verrouiller", async () => {
    const { bridge, store } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    unlockWith("parlivo-demo");
    await screen.findByRole("option", { name: /^Léa ?,/u });
    fireEvent.click(screen.getByRole("button", { name: "Verrouiller" }));
    await screen.findByLabelText("Mot de passe de la sauvegarde");
    expect(bridge.calls).toContainEqual({ command: "lock_source", args: { sourceId: camille.id } });
    expect(store.getState().conversations).toEqual([]);
    expect(screen.queryByRole("button", { name: "Verrouiller" })).toBeNull();
  });

  it("goes back to the Mac's own conversations, whose calls name no source", async () => {
    const { bridge } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    fireEvent.click(screen.getByRole("radio", { name: "Messages sur ce Mac" }));
    await screen.findByRole("option", { name: /^Éric Durand ?,/u });
    expect(bridge.calls.at(-1)).toEqual({ command: "list_conversations", args: {} });
  });

  it("drops a listing that answers for a source no longer chosen", async () => {
    const late = deferred<ConversationSummary[]>();
    const { bridge, store } = await screenWith({
      list_sources: () => [mac, { ...camille, encrypted: false }],
    });
    bridge.respond({ list_conversations: () => late.promise });
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    const macListing = deferred<ConversationSummary[]>();
    bridge.respond({ list_conversations: () => macListing.promise });
    fireEvent.click(screen.getByRole("radio", { name: "Messages sur ce Mac" }));
    late.resolve(onPhone);
    await new Promise((settled) => setTimeout(settled, 0));
    expect(store.getState().conversations).toEqual([]);
    macListing.resolve(onMac);
    await screen.findByRole("option", { name: /^Éric Durand ?,/u });
    expect(store.getState().conversations).toEqual(onMac);
  });
  it("tells of a backup that cannot be read in the status line, not as Messages access needed", async () => {
    const unreadable = "Impossible de lire cette sauvegarde.";
    const { store } = await screenWith({
      list_sources: () => [mac, { ...camille, encrypted: false }],
      list_conversations: (args) => {
        if (args.sourceId !== undefined) {
          throw unreadable;
        }
        return onMac;
      },
    });
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    await waitFor(() => expect(store.getState().statusText).toBe(unreadable));
    expect(store.getState()).toMatchObject({
      statusIsError: true,
      accessNeeded: false,
      historyMissing: false,
    });
    expect(screen.queryByText("Autoriser l’accès à Messages")).toBeNull();
  });
});

describe("unlocking a backup", () => {
  it("shows its progress with Annuler, which leaves the backup locked and its field free", async () => {
    const { bridge, store } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    const unlocking = deferred<null>();
    bridge.respond({
      unlock_source: () => unlocking.promise,
      cancel_unlock: () => {
        unlocking.reject("Déverrouillage annulé.");
        return null;
      },
    });
    const field = unlockWith("parlivo-demo");
    await screen.findByText("Déverrouillage de la sauvegarde…");
    expect(field.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Annuler" }));
    await screen.findByText("Déverrouillage annulé.");
    expect(bridge.calls).toContainEqual({
      command: "cancel_unlock",
      args: { sourceId: camille.id },
    });
    expect(store.getState()).toMatchObject({
      unlockingSourceId: "",
      unlockError: "",
      unlockCancelled: true,
      conversations: [],
    });
    // Not a fault of the password: the field is neither marked nor described as one.
    expect(field.disabled).toBe(false);
    expect(field.getAttribute("aria-invalid")).toBeNull();
    expect(screen.queryByRole("button", { name: "Annuler" })).toBeNull();
    expect(JSON.stringify(store.getState())).not.toContain("parlivo-demo");

    bridge.respond({ unlock_source: () => null });
    unlockWith("parlivo-demo");
    await screen.findByRole("option", { name: /^Léa ?,/u });
    expect(screen.queryByText("Déverrouillage annulé.")).toBeNull();
  });

  it("stops the unlocking with Escape as with Annuler", async () => {
    const { bridge } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    bridge.respond({ unlock_source: () => deferred<null>().promise });
    unlockWith("parlivo-demo");
    await screen.findByText("Déverrouillage de la sauvegarde…");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(bridge.calls.at(-1)).toEqual({
      command: "cancel_unlock",
      args: { sourceId: camille.id },
    });
  });

  it("unlocks all the same when the unlocking had just ended as Annuler was pressed", async () => {
    const { bridge, store } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    const unlocking = deferred<null>();
    bridge.respond({ unlock_source: () => unlocking.promise });
    unlockWith("parlivo-demo");
    fireEvent.click(await screen.findByRole("button", { name: "Annuler" }));
    unlocking.resolve(null);
    await screen.findByRole("option", { name: /^Léa ?,/u });
    expect(store.getState()).toMatchObject({ unlockCancelled: false, unlockError: "" });
  });

  it("tells of a wrong password after an unlocking cancelled before", async () => {
    const { bridge } = await screenWith();
    fireEvent.click(screen.getByRole("radio", { name: /^iPhone de Camille/u }));
    const unlocking = deferred<null>();
    bridge.respond({ unlock_source: () => unlocking.promise });
    unlockWith("parlivo-demo");
    fireEvent.click(await screen.findByRole("button", { name: "Annuler" }));
    unlocking.reject("Déverrouillage annulé.");
    await screen.findByText("Déverrouillage annulé.");
    bridge.respond({
      unlock_source: () => {
        throw wrongPassword;
      },
    });
    unlockWith("soleil");
    await screen.findByText(wrongPassword);
    expect(screen.queryByText("Déverrouillage annulé.")).toBeNull();
  });
});

describe("Ajouter une sauvegarde…", () => {
  const lea: MessageSource = {
    id: "added-backup:1",
    name: "iPhone de Léa",
    date: "2026-11-20T18:00:00",
    system: "18.1",
    encrypted: false,
  };

  it("is offered even when the Mac's own Messages are the only source", async () => {
    await screenWith({ list_sources: () => [mac] });
    expect(screen.getByRole("button", { name: "Ajouter une sauvegarde…" })).toBeTruthy();
  });

  it("adds the folder chosen in the picker as a source, and shows its conversations", async () => {
    const { bridge, store } = await screenWith({
      list_sources: () => [mac],
      folderDialog: () => "/Volumes/Disque/Sauvegarde de Léa",
      add_source: () => lea,
      list_conversations: (args) => (args.sourceId === lea.id ? onPhone : onMac),
    });
    fireEvent.click(screen.getByRole("button", { name: "Ajouter une sauvegarde…" }));
    await screen.findByRole("option", { name: /^Léa ?,/u });
    expect(bridge.calls).toContainEqual({
      command: "dialog:open",
      args: {
        options: {
          title: "Choisir le dossier d’une sauvegarde d’iPhone",
          directory: true,
          multiple: false,
        },
      },
    });
    expect(bridge.calls).toContainEqual({
      command: "add_source",
      args: { folder: "/Volumes/Disque/Sauvegarde de Léa" },
    });
    expect(
      screen.getByRole("radio", { name: "iPhone de Léa · sauvegarde du 20 novembre 2026" }),
    ).toHaveProperty("checked", true);
    expect(store.getState().sources).toEqual([mac, lea]);
  });

  it("chooses a backup already offered instead of offering it twice", async () => {
    const { store } = await screenWith({
      folderDialog: () => "/Users/ana/Library/Application Support/MobileSync/Backup/00008110",
      add_source: () => camille,
    });
    fireEvent.click(screen.getByRole("button", { name: "Ajouter une sauvegarde…" }));
    await screen.findByLabelText("Mot de passe de la sauvegarde");
    expect(store.getState()).toMatchObject({ sources: [mac, camille, paul], sourceId: camille.id });
  });

  it("says why a folder is not added, and changes nothing when the picker is cancelled", async () => {
    const notABackup = "Ce dossier n’est pas une sauvegarde d’iPhone lisible.";
    const { bridge, store } = await screenWith({ folderDialog: () => "/Volumes/Disque/Photos" });
    fireEvent.click(screen.getByRole("button", { name: "Ajouter une sauvegarde…" }));
    await screen.findByText(notABackup);
    expect(store.getState()).toMatchObject({
      statusIsError: true,
      sources: [mac, camille, paul],
      sourceId: "mac",
    });

    bridge.respond({ folderDialog: () => null });
    const calls = bridge.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "Ajouter une sauvegarde…" }));
    await waitFor(() => expect(bridge.calls).toHaveLength(calls + 1));
    expect(bridge.calls.at(-1)?.command).toBe("dialog:open");
  });
});

describe("a Mac without Messages history", () => {
  const noHistory = () => {
    throw historyMissingText;
  };

  it("offers its only backup at once", async () => {
    const { store } = await screenWith({
      list_sources: () => [mac, camille],
      list_conversations: noHistory,
    });
    expect(store.getState()).toMatchObject({ sourceId: camille.id, historyMissing: false });
    expect(screen.getByLabelText("Mot de passe de la sauvegarde")).toBeTruthy();
    expect(screen.queryByText("Aucune conversation à exporter")).toBeNull();
  });

  it("says it has no history when there are several backups, or only one still in progress", async () => {
    for (const sources of [
      [mac, camille, { ...camille, id: "backup:autre" }],
      [mac, paul],
    ]) {
      const { store } = await screenWith({
        list_sources: () => sources,
        list_conversations: noHistory,
      });
      expect(store.getState()).toMatchObject({ sourceId: "mac", historyMissing: true });
      expect(screen.getByText("Aucune conversation à exporter")).toBeTruthy();
      cleanup();
    }
    expect(onlyBackup([mac])).toBeUndefined();
  });
});
