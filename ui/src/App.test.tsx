import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterAll, afterEach, beforeAll, describe, expect, it, onTestFinished, vi } from "vitest";
import { App } from "./App";
import { rowHeight } from "./ConversationList";
import type { ConversationSummary } from "./bridge";
import { createScreenStore } from "./state";
import {
  createFakeBridge,
  createMemoryStorage,
  deferred,
  type FakeResponders,
} from "./testing/fakes";
import { giveConversationListAHeight } from "./testing/layout";

const ana: ConversationSummary = {
  id: "1",
  title: "  éric Durand",
  is_group: false,
  services: ["iMessage"],
};
const family: ConversationSummary = {
  id: "2",
  title: "Famille",
  is_group: true,
  services: ["iMessage"],
};

let restoreLayout: () => void;
beforeAll(() => {
  restoreLayout = giveConversationListAHeight();
});
afterAll(() => restoreLayout());
afterEach(cleanup);

/// Renders the screen over a fake native side and runs the first listing, as at start-up.
async function renderScreen(responders: FakeResponders = {}, stored: Record<string, string> = {}) {
  const bridge = createFakeBridge({ list_conversations: () => [ana, family], ...responders });
  const store = createScreenStore(bridge, createMemoryStorage(stored));
  const view = render(<App store={store} />);
  await store.loadConversations();
  return { bridge, store, view, root: view.container };
}

function only(root: Element, selector: string): Element {
  const found = root.querySelectorAll(selector);
  expect(found, selector).toHaveLength(1);
  return found[0]!;
}

/// The option named by its title then its kind, with the comma that makes a screen reader pause
/// (the test library's name computation puts a space before it, which is not heard).
function option(title: string, kind: string) {
  return screen.getByRole("option", { name: new RegExp(`^${title} ?, ${kind}$`, "u") });
}

function detailPane(root: Element) {
  return only(root, "main.messenger-shell > section.detail-pane");
}

function rows(root: Element) {
  return [
    ...root.querySelectorAll(
      '.conversation-list > [role="listbox"] > [role="option"].conversation-row',
    ),
  ];
}

describe("the screen during the first listing", () => {
  it("shows the sidebar, the welcome text and the loading status", async () => {
    const bridge = createFakeBridge({
      list_conversations: () => deferred<ConversationSummary[]>().promise,
    });
    const store = createScreenStore(bridge, createMemoryStorage());
    const { container } = render(<App store={store} />);
    void store.loadConversations();

    const sidebar = only(container, "main.messenger-shell > aside.conversation-sidebar");
    expect(sidebar.getAttribute("aria-label")).toBe("Conversations");
    const header = only(sidebar, "header.sidebar-header");
    expect(only(header, ".app-name").textContent).toBe("Parlivo");
    expect(within(header as HTMLElement).getByRole("heading", { level: 1 }).textContent).toBe(
      "Conversations",
    );
    expect(only(header, ".local-badge").textContent).toBe("Local");

    const search = only(sidebar, "label.search-field");
    expect(only(search, ".sr-only").textContent).toBe("Rechercher une conversation");
    expect(only(search, '[aria-hidden="true"]').textContent).toBe("⌕");
    const searchInput = screen.getByRole("textbox", { name: "Rechercher une conversation" });
    expect(searchInput.getAttribute("placeholder")).toBe("Rechercher un nom ou un numéro");
    expect(search.contains(searchInput)).toBe(true);

    // Nothing said about the list while it loads.
    const list = only(sidebar, ".conversation-list");
    expect(list.querySelector('[role="listbox"]')).toBeNull();
    expect(list.querySelector(".empty-list")).toBeNull();
    // Only the line above it, which says that the list is loading.
    await waitFor(() =>
      expect(only(sidebar, 'p.list-loading[role="status"]').textContent).toBe(
        "Chargement de la liste…",
      ),
    );

    const footer = only(sidebar, "footer.sidebar-footer");
    // Nothing to search or to name before there is a list; a backup can be added all the same.
    const [contacts, addBackup, ...others] =
      footer.querySelectorAll<HTMLButtonElement>("button.text-action");
    expect(others).toHaveLength(0);
    expect(contacts!.textContent).toBe("Afficher les noms des contacts…");
    expect(contacts!.disabled).toBe(true);
    expect(addBackup!.textContent).toBe("Ajouter une sauvegarde…");
    expect(addBackup!.disabled).toBe(false);
    expect((searchInput as HTMLInputElement).disabled).toBe(true);
    expect(only(footer, "p").textContent).toBe("Tout reste sur ce Mac");

    const pane = detailPane(container);
    expect(pane.hasAttribute("aria-live")).toBe(false);
    const welcome = only(pane, ".welcome-state");
    expect(only(welcome, '.welcome-mark[aria-hidden="true"]').textContent).toBe("↗");
    expect(within(welcome as HTMLElement).getByRole("heading", { level: 2 }).textContent).toBe(
      "Exporter une conversation",
    );
    expect(only(welcome, "p").textContent).toBe(
      "Sélectionnez une conversation dans la liste pour créer son ZIP.",
    );
    expect(pane.lastElementChild?.outerHTML).toBe(
      '<div aria-live="polite" class="status-area"><p class="status-line">Chargement des conversations…</p></div>',
    );
  });
});

describe("a long export", () => {
  async function exportUnderWay() {
    const exporting = deferred<string>();
    const screenParts = await renderScreen(
      { export_conversation: () => exporting.promise },
      { "marvek-export-path": "/Users/ana/Exports" },
    );
    fireEvent.click(rows(screenParts.root)[1]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    await screen.findByRole("button", { name: "Annuler" });
    return { ...screenParts, exporting };
  }

  it("shows a bar, the step and a cancel button under the button until the export settles", async () => {
    const { root, store, exporting } = await exportUnderWay();
    const area = only(root, ".detail-card > .export-progress-area");
    expect(area.previousElementSibling?.lastElementChild?.textContent).toBe("Créer le ZIP");
    // Reading has no count: the bar says that work is under way, not that none is done.
    const reading = screen.getByRole("progressbar", {
      name: "Progression de la création du ZIP",
    }) as HTMLProgressElement;
    expect(only(area, "progress.export-progress")).toBe(reading);
    expect(reading.hasAttribute("value")).toBe(false);
    // The step line changes many times a second: it stays out of the polite live region.
    expect(only(root, '.status-area[aria-live="polite"]').textContent).toBe("Création du ZIP…");
    expect(only(area, ".export-phase").textContent).toBe("Lecture de la conversation…");
    const cancel = only(area, "button") as HTMLButtonElement;
    expect([cancel.type, cancel.className, cancel.textContent]).toEqual([
      "button",
      "secondary-action cancel-action",
      "Annuler",
    ]);
    expect(only(root, ".status-line").textContent).toBe("Création du ZIP…");

    store.showExportProgress({ phase: "copying", done: 12, total: 340 });
    await waitFor(() =>
      expect(only(root, ".export-phase").textContent).toBe("Copie des médias\u202F: 12 sur 340"),
    );
    const bar = only(area, "progress.export-progress") as HTMLProgressElement;
    expect([bar.getAttribute("value"), bar.max]).toEqual(["12", 340]);
    store.showExportProgress({ phase: "writing", done: 412_000_000, total: 1_600_000_000 });
    await waitFor(() =>
      expect(only(root, ".export-phase").textContent).toBe(
        "Écriture du ZIP\u202F: 412\u00A0Mo sur 1,6\u00A0Go",
      ),
    );
    expect(only(root, ".status-line").textContent).toBe("Création du ZIP…");

    exporting.resolve("/Users/ana/Exports/Parlivo — Famille.zip");
    await waitFor(() => expect(root.querySelector(".export-progress")).toBeNull());
    expect(root.querySelector(".cancel-action")).toBeNull();
    expect(root.querySelector(".missing-note")).toBeNull();
  });

  it("marks the rows whose ZIP is being made or waits, until each settles", async () => {
    const { root, bridge, exporting } = await exportUnderWay();
    const waiting = deferred<string>();
    bridge.respond({ export_conversation: () => waiting.promise });
    fireEvent.click(rows(root)[0]!);
    fireEvent.click(screen.getByRole("button", { name: "Créer le ZIP" }));
    await waitFor(() =>
      expect(
        rows(root).map((row) => row.querySelector(".row-export")?.textContent ?? null),
      ).toEqual([", En attente", ", ZIP en cours"]),
    );
    // Read with the row's name, after its kind.
    expect(option("éric Durand", "Conversation iMessage , En attente")).toBe(rows(root)[0]);
    exporting.resolve("/Users/ana/Exports/Parlivo — Famille.zip");
    await waitFor(() => expect(rows(root)[1]!.querySelector(".row-export")).toBeNull());
    expect(rows(root)[0]!.querySelector(".row-export")?.textContent).toBe(", ZIP en cours");
    waiting.resolve("/Users/ana/Exports/Parlivo — éric Durand.zip");
    await waitFor(() => expect(root.querySelector(".row-export")).toBeNull());
  });

  it("shows no earlier archive beside the export under way", async () => {
    const exporting = deferred<string>();
    const answers = [
      Promise.resolve("/Users/ana/Exports/Parlivo — Famille.zip"),
      exporting.promise,
    ];
    const { root } = await renderScreen(
      { export_conversation: () => answers.shift()! },
      { "marvek-export-path": "/Users/ana/Exports" },
    );
    fireEvent.click(rows(root)[1]!);
    fireEvent.click(screen.getByRole("button", { name: "Créer le ZIP" }));
    await screen.findByRole("button", { name: "Afficher dans le Finder" });
    fireEvent.click(screen.getByRole("button", { name: "Créer le ZIP" }));
    await screen.findByRole("button", { name: "Annuler" });
    expect(screen.queryByRole("button", { name: "Afficher dans le Finder" })).toBeNull();
    exporting.resolve("/Users/ana/Exports/Parlivo — Famille (2).zip");
    await screen.findByRole("button", { name: "Afficher dans le Finder" });
    expect(only(root, ".status-line").textContent).toBe(
      "Le ZIP est prêt. Parlivo — Famille (2).zip",
    );
  });

  it("cancels through the native side and shows the cancelled outcome", async () => {
    const { bridge, root, exporting } = await exportUnderWay();
    fireEvent.click(screen.getByRole("button", { name: "Annuler" }));
    await waitFor(() => expect(bridge.calls.at(-1)?.command).toBe("cancel_export"));
    exporting.reject("Création annulée.");
    await waitFor(() => expect(only(root, ".status-line").textContent).toBe("Création annulée."));
    expect(root.querySelector(".export-progress")).toBeNull();
  });

  it.each([
    [1, "1 pièce jointe n’est pas sur ce Mac et n’a pas été incluse."],
    [7, "7 pièces jointes ne sont pas sur ce Mac et n’ont pas été incluses."],
  ])("notes %i missing attachments under the status line", async (count, first) => {
    const { root, store, exporting } = await exportUnderWay();
    store.showMissingAttachments(count);
    exporting.resolve("/Users/ana/Exports/Parlivo — Famille.zip");
    await waitFor(() =>
      expect(only(root, ".status-line").textContent).toBe("Le ZIP est prêt. Parlivo — Famille.zip"),
    );
    const note = only(detailPane(root), '[aria-live="polite"] > .status-line + p.missing-note');
    expect(note.textContent).toBe(
      `${first} Dans Messages, ouvrez les informations de la conversation pour télécharger les pièces jointes depuis iCloud, puis recréez le ZIP.`,
    );
    fireEvent.click(rows(root)[0]!);
    await waitFor(() => expect(root.querySelector(".missing-note")).toBeNull());
  });
});

describe("the conversation list", () => {
  it("shows one row per conversation with its avatar initial, title and kind", async () => {
    const { root } = await renderScreen();
    const [first, second] = rows(root);
    expect(rows(root)).toHaveLength(2);
    expect(only(first!, '.avatar[aria-hidden="true"]').textContent).toBe("É");
    expect(only(first!, ".conversation-copy strong").textContent).toBe("  éric Durand");
    expect(only(first!, ".conversation-copy small").textContent).toBe("Conversation iMessage");
    expect(only(second!, ".conversation-copy small").textContent).toBe("Groupe iMessage");
    // Read as the title, a pause, then the kind.
    expect(screen.getAllByRole("option")).toEqual([
      option("éric Durand", "Conversation iMessage"),
      option("Famille", "Groupe iMessage"),
    ]);
    expect(root.querySelector(".empty-list")).toBeNull();
  });

  it("is a list box whose options tell the selection, their place and the list's size", async () => {
    const { root } = await renderScreen();
    const listbox = screen.getByRole("listbox", { name: "Conversations" });
    expect(listbox.parentElement?.className).toBe("conversation-list");
    fireEvent.click(rows(root)[1]!);
    await waitFor(() => expect(rows(root)[1]!.className).toBe("conversation-row is-selected"));
    expect(rows(root)[0]!.className).toBe("conversation-row");
    expect(
      rows(root).map((row) =>
        ["aria-selected", "aria-posinset", "aria-setsize"].map((name) => row.getAttribute(name)),
      ),
    ).toEqual([
      ["false", "1", "2"],
      ["true", "2", "2"],
    ]);
  });

  it("selects a row as the button goes down, so that a row drawn again before the release still counts", async () => {
    const { root, bridge, store } = await renderScreen();
    fireEvent.mouseDown(rows(root)[1]!, { button: 2 });
    expect(store.getState().selectedId).toBe("");
    fireEvent.mouseDown(rows(root)[1]!, { button: 0 });
    expect(store.getState().selectedId).toBe("2");
    // A second listing's answer draws the rows again between the press and the release, which
    // then falls on another row: no click on either, and the press has selected all the same.
    bridge.respond({ list_conversations: () => [family, ana] });
    await store.loadConversations();
    fireEvent.mouseUp(rows(root)[1]!);
    await waitFor(() =>
      expect(root.querySelector(".export-detail h2")?.textContent).toBe("Famille"),
    );
  });

  it("filters the rows as the search text is typed", async () => {
    const { root } = await renderScreen();
    fireEvent.input(screen.getByPlaceholderText("Rechercher un nom ou un numéro"), {
      target: { value: "FAM" },
    });
    await waitFor(() => expect(rows(root)).toHaveLength(1));
    fireEvent.input(screen.getByPlaceholderText("Rechercher un nom ou un numéro"), {
      target: { value: "zz" },
    });
    // Said through a live region present before the search, outside the list box.
    await waitFor(() =>
      expect(
        only(root, '.conversation-list > [aria-live="polite"] > p.empty-list').textContent,
      ).toBe("Aucune conversation correspondante."),
    );
    expect(root.querySelector('[role="listbox"]')).toBeNull();
  });

  it("says nothing about matches for a Messages history without conversations", async () => {
    const { root } = await renderScreen({ list_conversations: () => [] });
    fireEvent.input(screen.getByPlaceholderText("Rechercher un nom ou un numéro"), {
      target: { value: "zz" },
    });
    await waitFor(() =>
      expect(only(root, ".status-line").textContent).toBe("Aucune conversation trouvée."),
    );
    expect(root.querySelector(".empty-list")).toBeNull();
  });

  it("clears the search on Escape", async () => {
    const { root } = await renderScreen();
    const search = screen.getByRole("textbox", {
      name: "Rechercher une conversation",
    }) as HTMLInputElement;
    fireEvent.input(search, { target: { value: "FAM" } });
    await waitFor(() => expect(rows(root)).toHaveLength(1));
    fireEvent.keyDown(search, { key: "Escape" });
    await waitFor(() => expect(rows(root)).toHaveLength(2));
    expect(search.value).toBe("");
  });

  it("shows titles as text, never as markup", async () => {
    const hostile = '<img src=x onerror="window.pwned = true">';
    const { root } = await renderScreen({
      list_conversations: () => [{ id: "9", title: hostile, is_group: false }],
    });
    fireEvent.click(rows(root)[0]!);
    await waitFor(() => expect(root.querySelector(".export-detail")).not.toBeNull());
    expect(root.querySelector("img")).toBeNull();
    expect(only(root, ".conversation-copy strong").textContent).toBe(hostile);
    expect(only(root, ".detail-header h2").textContent).toBe(hostile);
  });
});

describe("what the native side tells at launch", () => {
  it("shows the contact names as on when access was granted in an earlier launch", async () => {
    const { bridge, store } = await renderScreen({ contacts_access_granted: () => true });
    await store.loadContactsAccess();
    const button = await screen.findByRole("button", { name: "Noms des contacts activés" });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.calls.some((call) => call.command === "request_contacts_access")).toBe(false);
  });

  it("names each row's service", async () => {
    const { root } = await renderScreen({
      list_conversations: () => [
        { id: "1", title: "Boulangerie", is_group: false, services: ["SMS"] },
        { id: "2,3", title: "Léa", is_group: false, services: ["iMessage", "SMS"] },
      ],
    });
    expect(rows(root).map((row) => only(row, ".conversation-copy small").textContent)).toEqual([
      "Conversation SMS",
      "iMessage et SMS",
    ]);
  });

  it("says when this Mac has no Messages history, and reads again on request", async () => {
    const listing = deferred<ConversationSummary[]>();
    const { bridge, root } = await renderScreen({
      list_conversations: () => {
        throw "Aucun historique Messages sur ce Mac.";
      },
    });
    const state = only(root, ".permission-state");
    expect(within(state as HTMLElement).getByRole("heading", { level: 2 }).textContent).toBe(
      "Aucune conversation à exporter",
    );
    expect(only(root, ".status-line").textContent).toBe("Aucun historique Messages sur ce Mac.");
    expect(root.textContent).not.toContain("Autoriser l’accès à Messages");
    expect(screen.queryByRole("button", { name: /Ouvrir/u })).toBeNull();

    bridge.respond({ list_conversations: () => listing.promise });
    fireEvent.click(screen.getByRole("button", { name: "Actualiser" }));
    // While it reads, the button says so, and another press asks nothing more.
    const reading = await screen.findByRole("button", { name: "Lecture de Messages…" });
    expect(reading.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(reading);
    expect(bridge.calls.filter((call) => call.command === "list_conversations")).toHaveLength(2);
    listing.resolve([ana]);
    await waitFor(() => expect(rows(root)).toHaveLength(1));
    expect(root.querySelector(".permission-state")).toBeNull();
  });
});

describe("the archive made, the Mac's way", () => {
  async function madeArchive() {
    const parts = await renderScreen({}, { "marvek-export-path": "/Users/ana" });
    fireEvent.click(rows(parts.root)[0]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    await screen.findByRole("button", { name: "Afficher dans le Finder" });
    return parts;
  }

  it("offers the share picker and the archive to drag out on the Mac", async () => {
    (globalThis as { parlivoMacConventions?: boolean }).parlivoMacConventions = true;
    try {
      const { bridge, root } = await madeArchive();
      fireEvent.click(screen.getByRole("button", { name: "Partager…" }));
      fireEvent.pointerDown(only(root, ".archive-file"));
      const path = "/Users/ana/Exports/Parlivo — Conversation.zip";
      const rect = { x: 0, y: 0, width: 0, height: 0 };
      await waitFor(() =>
        expect(bridge.calls.slice(-2)).toEqual([
          { command: "opener:share_item", args: { path, rect } },
          { command: "opener:drag_item", args: { path, rect } },
        ]),
      );
      expect(only(root, ".archive-file").textContent).toBe("Parlivo — Conversation.zip");
    } finally {
      delete (globalThis as { parlivoMacConventions?: boolean }).parlivoMacConventions;
    }
  });

  it("offers neither elsewhere, and asks for a notification after each ZIP made", async () => {
    const { bridge, root } = await madeArchive();
    expect(screen.queryByRole("button", { name: "Partager…" })).toBeNull();
    expect(root.querySelector(".archive-file")).toBeNull();
    expect(bridge.calls.filter((call) => call.command === "app:notify")).toEqual([
      {
        command: "app:notify",
        args: { title: "Le ZIP est prêt.", body: "Parlivo — Conversation.zip" },
      },
    ]);
  });
});

describe("a long conversation list", () => {
  const many: ConversationSummary[] = Array.from({ length: 20_000 }, (_, index) => ({
    id: `chat-${index}`,
    title: `Contact ${index}`,
    is_group: index % 2 === 1,
    services: ["iMessage"],
  }));

  async function renderLongList() {
    const parts = await renderScreen({ list_conversations: () => many });
    await waitFor(() => expect(rows(parts.root).length).toBeGreaterThan(0));
    return parts;
  }

  function list(root: Element) {
    return only(root, ".conversation-list") as HTMLElement;
  }

  function titles(root: Element) {
    return rows(root).map((row) => row.querySelector("strong")!.textContent);
  }

  it("holds only the rows in view and a margin, under a scroll bar as tall as the whole list", async () => {
    const { root } = await renderLongList();
    expect(rows(root).length).toBeLessThan(40);
    expect(titles(root).slice(0, 2)).toEqual(["Contact 0", "Contact 1"]);
    const listbox = only(list(root), '[role="listbox"]') as HTMLElement;
    expect(listbox.style.height).toBe(`${20_000 * rowHeight + 8}px`);
    expect(
      [...listbox.children].every((child) => child.matches('[role="option"].conversation-row')),
    ).toBe(true);
    expect(rows(root)[1]!.getAttribute("aria-setsize")).toBe("20000");

    list(root).scrollTop = 15_000 * rowHeight;
    fireEvent.scroll(list(root));
    await waitFor(() => expect(titles(root)).toContain("Contact 15005"));
    expect(rows(root).length).toBeLessThan(40);
    const far = rows(root).find((row) => row.textContent?.includes("Contact 15005")) as HTMLElement;
    expect(far.style.top).toBe(`${4 + 15_005 * rowHeight}px`);
    expect(far.getAttribute("aria-posinset")).toBe("15006");
    fireEvent.click(far);
    await waitFor(() => expect(only(root, ".detail-header h2").textContent).toBe("Contact 15005"));
  });

  it("is one Tab stop that the arrow keys, Home and End move, Enter selects and Space adds", async () => {
    const { root } = await renderLongList();
    const tabStops = () => rows(root).filter((row) => (row as HTMLElement).tabIndex === 0);
    expect(tabStops()).toEqual([option("Contact 0", "Conversation iMessage")]);
    (tabStops()[0] as HTMLElement).focus();

    const press = async (key: string, expected: string) => {
      fireEvent.keyDown(document.activeElement!, { key });
      await waitFor(() =>
        expect(document.activeElement?.querySelector("strong")?.textContent).toBe(expected),
      );
      expect(tabStops()).toEqual([document.activeElement]);
    };
    await press("ArrowDown", "Contact 1");
    await press("ArrowDown", "Contact 2");
    await press("ArrowUp", "Contact 1");
    await press("End", "Contact 19999");
    await press("ArrowDown", "Contact 19999");
    await press("Home", "Contact 0");
    await press("ArrowUp", "Contact 0");

    await press("End", "Contact 19999");
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    await waitFor(() => expect(only(root, ".detail-header h2").textContent).toBe("Contact 19999"));
    expect(document.activeElement?.className).toBe("conversation-row is-selected");
    expect(document.activeElement?.getAttribute("aria-selected")).toBe("true");
    // Space adds the focused row to the selection, and takes it out again.
    await press("Home", "Contact 0");
    fireEvent.keyDown(document.activeElement!, { key: " " });
    await waitFor(() =>
      expect(only(root, ".detail-header h2").textContent).toBe("2 conversations sélectionnées"),
    );
    fireEvent.keyDown(document.activeElement!, { key: " " });
    await waitFor(() => expect(only(root, ".detail-header h2").textContent).toBe("Contact 19999"));
  });

  it("leaves the focus where it is when a key keeps it on the same row", async () => {
    const { root } = await renderLongList();
    (rows(root)[0] as HTMLElement).focus();
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() =>
      expect(document.activeElement?.querySelector("strong")?.textContent).toBe("Contact 19999"),
    );
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    const search = screen.getByRole("textbox", { name: "Rechercher une conversation" });
    search.focus();
    // The row keeps its Tab stop at another place in the filtered list.
    fireEvent.input(search, { target: { value: "contact 1999" } });
    await waitFor(() => expect(titles(root)).toContain("Contact 19999"));
    expect(document.activeElement).toBe(search);
  });

  it("moves to the next title that starts with the letters typed", async () => {
    const { root } = await renderScreen({
      list_conversations: () =>
        ["Béatrice", "Bruno", "  bernard", "Camille", "Bé Martin"].map((title, index) => ({
          id: `${index}`,
          title,
          is_group: false,
        })),
    });
    (rows(root)[0] as HTMLElement).focus();
    let at = 1_000;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => at);
    onTestFinished(() => clock.mockRestore());
    const type = async (key: string, expected: string, pause = 100) => {
      at += pause;
      fireEvent.keyDown(document.activeElement!, { key });
      await waitFor(() =>
        expect(document.activeElement?.querySelector("strong")?.textContent).toBe(expected),
      );
    };
    // One letter goes on to the next title with it, round the list, accents and case aside.
    await type("b", "Bruno", 1_000);
    await type("B", "  bernard", 1_000);
    await type("c", "Camille", 1_000);
    await type("b", "Bé Martin", 1_000);
    await type("b", "Béatrice", 1_000);
    // Letters typed in a row spell the start of a title, a space included.
    await type("b", "Bruno", 1_000);
    await type("e", "  bernard");
    await type("r", "  bernard");
    await type("b", "Bé Martin", 1_000);
    await type("b", "Béatrice", 1_000);
    await type("e", "Béatrice");
    await type(" ", "Bé Martin");
    expect(only(root, ".welcome-state")).toBeTruthy();
  });

  it("keeps the focused row, and with it the Tab stop, while it is scrolled out of view", async () => {
    const { root } = await renderLongList();
    (rows(root)[0] as HTMLElement).focus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("Contact 1"));
    const focused = document.activeElement;
    list(root).scrollTop = 10_000 * rowHeight;
    fireEvent.scroll(list(root));
    await waitFor(() => expect(titles(root)).toContain("Contact 10003"));
    expect(document.activeElement).toBe(focused);
    expect(rows(root).filter((row) => (row as HTMLElement).tabIndex === 0)).toEqual([focused]);
  });

  it("keeps the selected row and the focus across a search that keeps it and a new listing", async () => {
    const { root, store } = await renderLongList();
    fireEvent.click(rows(root)[3]!);
    (rows(root)[3] as HTMLElement).focus();
    const selected = rows(root)[3];
    store.setSearchText("contact 3");
    await waitFor(() => expect(titles(root)[0]).toBe("Contact 3"));
    expect(rows(root)[0]).toBe(selected);
    expect(document.activeElement).toBe(selected);
    await store.loadConversations();
    await waitFor(() => expect(rows(root)[0]?.className).toBe("conversation-row is-selected"));
    expect(document.activeElement).toBe(selected);
  });

  it("draws no row again for a progress report or a letter typed in the name field", async () => {
    const exporting = deferred<string>();
    const { root, store } = await renderScreen(
      { list_conversations: () => many, export_conversation: () => exporting.promise },
      { "marvek-export-path": "/Users/ana/Exports" },
    );
    await waitFor(() => expect(rows(root).length).toBeGreaterThan(0));
    fireEvent.click(rows(root)[1]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    await screen.findByRole("button", { name: "Annuler" });

    const changes: MutationRecord[] = [];
    const watcher = new MutationObserver((records) => changes.push(...records));
    watcher.observe(list(root), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
    store.showExportProgress({ phase: "copying", done: 3, total: 9 });
    fireEvent.input(screen.getByRole("textbox", { name: "Votre nom dans le ZIP" }), {
      target: { value: "Ana" },
    });
    await waitFor(() =>
      expect(only(root, ".export-phase").textContent).toBe("Copie des médias\u202F: 3 sur 9"),
    );
    watcher.disconnect();
    expect(changes).toEqual([]);
    exporting.resolve("/Users/ana/Exports/Parlivo — Contact 1.zip");
  });
});

describe("the export form", () => {
  it("shows the selected conversation and its form", async () => {
    const { root } = await renderScreen();
    fireEvent.click(rows(root)[0]!);
    const detail = await waitFor(() => only(detailPane(root), ".export-detail"));

    const header = only(detail, "header.detail-header");
    expect(only(header, '.avatar.avatar-large[aria-hidden="true"]').textContent).toBe("É");
    expect(only(header, "p").textContent).toBe("Conversation sélectionnée");
    expect(within(header as HTMLElement).getByRole("heading", { level: 2 }).textContent).toBe(
      "  éric Durand",
    );

    const card = only(detail, ".detail-card");
    expect(within(card as HTMLElement).getByRole("heading", { level: 3 }).textContent).toBe(
      "Créer un ZIP pour Marvek",
    );
    expect(only(card, ".card-heading p").textContent).toBe(
      "Le texte et les médias présents sur ce Mac, réunis dans un seul ZIP.",
    );
    const name = screen.getByRole("textbox", { name: "Votre nom dans le ZIP" }) as HTMLInputElement;
    expect(name.value).toBe("Moi");
    expect(only(card, "label.form-field").contains(name)).toBe(true);
    expect(only(card, "p.field-hint").textContent).toBe(
      "Il permet d’identifier vos propres messages.",
    );

    const destination = only(card, ".destination-row");
    expect(only(destination, "small").textContent).toBe("Enregistrer le ZIP dans");
    expect(only(destination, "strong").textContent).toBe("Aucun emplacement choisi");
    expect(only(destination, "button.secondary-action").textContent).toBe("Choisir…");
    expect(only(card, "form button.primary-action.export-button").textContent).toBe("Créer le ZIP");
    expect(card.querySelector(".reveal-action")).toBeNull();
  });

  it("shows the stored folder, exports with the typed name and then offers the archive", async () => {
    const archive = "/Users/ana/Exports/Parlivo — Famille.zip";
    const { bridge, root } = await renderScreen(
      { export_conversation: () => archive },
      { "marvek-export-path": "/Users/ana/Exports" },
    );
    fireEvent.click(rows(root)[1]!);
    await waitFor(() =>
      expect(only(root, ".destination-row .sr-only").textContent).toBe("/Users/ana/Exports"),
    );
    fireEvent.input(screen.getByRole("textbox", { name: "Votre nom dans le ZIP" }), {
      target: { value: " Ana " },
    });
    fireEvent.click(screen.getByRole("button", { name: "Créer le ZIP" }));

    const reveal = await screen.findByRole("button", { name: "Afficher dans le Finder" });
    expect(reveal.className).toBe("text-action reveal-action");
    expect(only(root, ".status-line").textContent).toBe("Le ZIP est prêt. Parlivo — Famille.zip");
    expect(bridge.calls.find((call) => call.command === "export_conversation")?.args).toMatchObject(
      {
        conversationId: "2",
        selfName: "Ana",
      },
    );
    expect(
      (screen.getByRole("textbox", { name: "Votre nom dans le ZIP" }) as HTMLInputElement).value,
    ).toBe(" Ana ");

    fireEvent.click(reveal);
    await waitFor(() =>
      expect(bridge.calls.at(-1)).toEqual({
        command: "opener:reveal_item_in_dir",
        args: { paths: [archive] },
      }),
    );

    // Gone under another conversation, back under its own.
    fireEvent.click(rows(root)[0]!);
    await waitFor(() =>
      expect(screen.queryByRole("button", { name: "Afficher dans le Finder" })).toBeNull(),
    );
    fireEvent.click(rows(root)[1]!);
    await screen.findByRole("button", { name: "Afficher dans le Finder" });
  });

  it.each([
    ["nothing stored", {}, true],
    ["the box unchecked at an earlier launch", { "marvek-convert-media": "false" }, false],
    ["the box checked at an earlier launch", { "marvek-convert-media": "true" }, true],
  ] as const)(
    "sends the media conversion choice, starting from %s, and keeps it",
    async (_, stored, checked) => {
      const { bridge, root } = await renderScreen(
        { export_conversation: () => "/Users/ana/Exports/Parlivo — Famille.zip" },
        { "marvek-export-path": "/Users/ana/Exports", ...stored },
      );
      fireEvent.click(rows(root)[1]!);
      const box = (await screen.findByRole("checkbox", {
        name: "Convertir les photos et les messages vocaux pour qu’ils s’ouvrent\u00A0partout",
      })) as HTMLInputElement;
      expect(box.checked).toBe(checked);
      fireEvent.click(screen.getByRole("button", { name: "Créer le ZIP" }));
      await screen.findByRole("button", { name: "Afficher dans le Finder" });

      fireEvent.click(box);
      await waitFor(() => expect(box.checked).toBe(!checked));
      fireEvent.click(screen.getByRole("button", { name: "Créer le ZIP" }));
      await waitFor(() =>
        expect(
          bridge.calls
            .filter((call) => call.command === "export_conversation")
            .map((call) => call.args),
        ).toEqual([
          expect.objectContaining({ convertMedia: checked }),
          expect.objectContaining({ convertMedia: !checked }),
        ]),
      );

      // The next launch starts with the last choice.
      const storage = createMemoryStorage({ ...stored });
      const again = createScreenStore(createFakeBridge(), storage);
      again.setConvertMedia(!checked);
      expect(createScreenStore(createFakeBridge(), storage).getState().convertMedia).toBe(!checked);
    },
  );

  it("shows the chosen folder after the picker", async () => {
    const { root } = await renderScreen({ folderDialog: () => "/Volumes/Archives" });
    fireEvent.click(rows(root)[0]!);
    fireEvent.click(await screen.findByRole("button", { name: "Choisir…" }));
    await waitFor(() =>
      expect(only(root, ".destination-row .sr-only").textContent).toBe("/Volumes/Archives"),
    );
  });
});

describe("access needed", () => {
  it("replaces the detail with the access request, keeping listed rows and no empty-list text", async () => {
    const { bridge, root, store } = await renderScreen();
    fireEvent.click(rows(root)[0]!);
    bridge.respond({
      list_conversations: () => {
        throw "Impossible d’ouvrir la base Messages.";
      },
    });
    await store.loadConversations();

    const permission = await waitFor(() => only(detailPane(root), ".permission-state"));
    expect(root.querySelector(".export-detail")).toBeNull();
    expect(only(permission, '.permission-icon[aria-hidden="true"]').textContent).toBe("⌘");
    expect(within(permission as HTMLElement).getByRole("heading", { level: 2 }).textContent).toBe(
      "Autoriser l’accès à Messages",
    );
    expect(only(permission, "p").textContent).toBe(
      "Parlivo lit uniquement la base Messages de ce Mac pour préparer votre ZIP. Rien n’est envoyé en ligne.",
    );
    expect(only(permission, "button.primary-action").textContent).toBe("Ouvrir Réglages Système");
    expect(only(permission, "button.text-action").textContent).toBe(
      "J’ai autorisé l’accès · Actualiser",
    );
    expect(rows(root)).toHaveLength(2);
    expect(root.querySelector(".empty-list")).toBeNull();
    expect(only(root, ".status-line").textContent).toBe(
      "L’accès à Messages est nécessaire pour afficher vos conversations.",
    );

    bridge.respond({ list_conversations: () => [ana] });
    fireEvent.click(screen.getByRole("button", { name: "J’ai autorisé l’accès · Actualiser" }));
    await waitFor(() => expect(root.querySelector(".export-detail")).not.toBeNull());
  });
});

describe("the contacts button", () => {
  it("is disabled with its new label once names are on", async () => {
    const { root } = await renderScreen();
    fireEvent.click(screen.getByRole("button", { name: "Afficher les noms des contacts…" }));
    const button = await screen.findByRole("button", { name: "Noms des contacts activés" });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(only(root, ".status-line").textContent).toBe(
      "Les noms des contacts ont été actualisés.",
    );
  });
});

describe("every button", () => {
  it("is a plain button, but for the export form's default button", async () => {
    const { root } = await renderScreen(
      { export_conversation: () => "/a.zip" },
      { "marvek-export-path": "/tmp" },
    );
    fireEvent.click(rows(root)[0]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    await screen.findByRole("button", { name: "Afficher dans le Finder" });
    const buttons = [...root.querySelectorAll("button")];
    expect(buttons.length).toBeGreaterThan(3);
    expect(
      buttons
        .filter((button) => button.getAttribute("type") !== "button")
        .map((button) => button.textContent),
    ).toEqual(["Créer le ZIP"]);
    expect(only(root, "form").contains(screen.getByRole("button", { name: "Créer le ZIP" }))).toBe(
      true,
    );
  });
});

describe("the keyboard focus", () => {
  async function exportWithFocusOnCancel() {
    const exporting = deferred<string>();
    const parts = await renderScreen(
      { export_conversation: () => exporting.promise },
      { "marvek-export-path": "/Users/ana" },
    );
    fireEvent.click(rows(parts.root)[1]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    const cancel = await screen.findByRole("button", { name: "Annuler" });
    cancel.focus();
    return { ...parts, exporting };
  }

  it("goes from Cancel back to the export button when the export ends", async () => {
    const { exporting } = await exportWithFocusOnCancel();
    exporting.resolve("/Users/ana/Parlivo — Famille.zip");
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Créer le ZIP"));
    expect(screen.getByRole("button", { name: "Afficher dans le Finder" })).toBeTruthy();
  });

  it("goes from Cancel to the export button once the cancel is answered", async () => {
    const { exporting } = await exportWithFocusOnCancel();
    fireEvent.click(document.activeElement!);
    exporting.reject("Création annulée.");
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Créer le ZIP"));
  });

  it("goes from the contacts button, once disabled, to the list", async () => {
    await renderScreen();
    const contacts = screen.getByRole("button", { name: "Afficher les noms des contacts…" });
    contacts.focus();
    fireEvent.click(contacts);
    await screen.findByRole("button", { name: "Noms des contacts activés" });
    await waitFor(() => expect(document.activeElement?.getAttribute("role")).toBe("option"));
    expect(document.activeElement?.getAttribute("tabindex")).toBe("0");
  });

  it("goes from the access request, once access is granted, to the list", async () => {
    const { bridge, store } = await renderScreen();
    bridge.respond({
      list_conversations: () => {
        throw "Impossible d’ouvrir la base Messages.";
      },
    });
    await store.loadConversations();
    const refresh = await screen.findByRole("button", {
      name: "J’ai autorisé l’accès · Actualiser",
    });
    refresh.focus();
    bridge.respond({ list_conversations: () => [ana, family] });
    fireEvent.click(refresh);
    await waitFor(() =>
      expect(document.activeElement).toBe(option("éric Durand", "Conversation iMessage")),
    );
  });
});

describe("the reveal button", () => {
  async function archiveMade() {
    const { root } = await renderScreen(
      { export_conversation: () => "/Users/ana/Parlivo — Famille.zip" },
      { "marvek-export-path": "/Users/ana" },
    );
    fireEvent.click(rows(root)[1]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    return root;
  }

  it.each([
    ["the Mac, which tells nothing", undefined, "Afficher dans le Finder"],
    ["Linux", "linux", "Afficher dans le dossier"],
  ])("names the application that shows the archive on %s", async (_system, told, label) => {
    const page = globalThis as { parlivoPlatform?: string };
    page.parlivoPlatform = told;
    onTestFinished(() => void delete page.parlivoPlatform);
    const root = await archiveMade();
    await waitFor(() => expect(only(root, ".reveal-action").textContent).toBe(label));
  });
});

describe("the search field's clear button", () => {
  it("shows while there is text, clears it and leaves the focus in the field", async () => {
    const { root } = await renderScreen();
    const search = screen.getByRole("textbox", { name: "Rechercher une conversation" });
    expect(screen.queryByRole("button", { name: "Effacer la recherche" })).toBeNull();
    fireEvent.input(search, { target: { value: "fam" } });
    const clear = await screen.findByRole("button", { name: "Effacer la recherche" });
    expect([clear.tabIndex, rows(root).length]).toEqual([-1, 1]);
    fireEvent.click(clear);
    await waitFor(() => expect(rows(root)).toHaveLength(2));
    expect((search as HTMLInputElement).value).toBe("");
    expect(document.activeElement).toBe(search);
    expect(screen.queryByRole("button", { name: "Effacer la recherche" })).toBeNull();
  });
});

describe("a title cut short", () => {
  /// Makes `element` measure as its style would draw it: `cut` when its text overflows.
  function measure(element: Element, cut: "across" | "down" | "no") {
    const sizes = {
      scrollWidth: cut === "across" ? 900 : 300,
      clientWidth: 300,
      scrollHeight: cut === "down" ? 120 : 53,
      clientHeight: 53,
    };
    for (const [name, value] of Object.entries(sizes)) {
      Object.defineProperty(element, name, { configurable: true, value });
    }
  }

  it.each([
    ["the heading cut after two lines", ".detail-header h2", "down", "Famille"],
    ["a row's title cut at its end", ".conversation-row strong", "across", "  éric Durand"],
    ["a heading shown whole", ".detail-header h2", "no", null],
  ] as const)("shows %s whole in its tooltip", async (_case, selector, cut, tooltip) => {
    const { root } = await renderScreen();
    fireEvent.click(rows(root)[1]!);
    await screen.findByRole("heading", { level: 2, name: "Famille" });
    const element = root.querySelector(selector)!;
    measure(element, cut);
    fireEvent.mouseEnter(element);
    expect(element.getAttribute("title")).toBe(tooltip);
  });
});

describe("the Tab key", () => {
  /// Presses Tab (with Shift when `backwards`) on the focused control; true when the page moved
  /// the focus itself rather than leaving it to the web view.
  function tab(backwards = false): boolean {
    return !fireEvent.keyDown(document.activeElement ?? document.body, {
      key: "Tab",
      shiftKey: backwards,
    });
  }

  it("goes round from the last control to the search field, and back with Shift", async () => {
    const { root } = await renderScreen();
    fireEvent.click(rows(root)[1]!);
    const search = screen.getByRole("textbox", { name: "Rechercher une conversation" });
    const create = await screen.findByRole("button", { name: "Créer le ZIP" });
    create.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(search);
    expect(tab(true)).toBe(true);
    expect(document.activeElement).toBe(create);
  });

  it("goes through every control in the page's order, the list being one stop", async () => {
    const { root } = await renderScreen({}, { "marvek-export-path": "/Users/ana" });
    fireEvent.click(rows(root)[1]!);
    await screen.findByRole("button", { name: "Créer le ZIP" });
    screen.getByRole("textbox", { name: "Rechercher une conversation" }).focus();
    const reached: string[] = [];
    for (let step = 0; step < 8; step += 1) {
      expect(tab()).toBe(true);
      const focused = document.activeElement as HTMLElement;
      reached.push(
        focused.getAttribute("role") ??
          (focused as HTMLInputElement).labels?.[0]?.textContent ??
          focused.textContent ??
          "",
      );
    }
    expect(reached).toEqual([
      "option",
      "Afficher les noms des contacts…",
      "Ajouter une sauvegarde…",
      "Votre nom dans le ZIP",
      "Convertir les photos et les messages vocaux pour qu’ils s’ouvrent\u00A0partout",
      "Choisir…",
      "Créer le ZIP",
      "Rechercher une conversation⌕",
    ]);
  });

  it("goes on from a row that is not the list's Tab stop to the control after the list", async () => {
    const { root } = await renderScreen();
    const row = rows(root)[1] as HTMLElement;
    row.setAttribute("tabindex", "-1");
    row.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(
      screen.getByRole("button", { name: "Afficher les noms des contacts…" }),
    );
  });

  it("takes the focus back into the page from nowhere", async () => {
    await renderScreen();
    (document.activeElement as HTMLElement | null)?.blur();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(
      screen.getByRole("textbox", { name: "Rechercher une conversation" }),
    );
  });

  it("skips a disabled control: the contacts button once names are on", async () => {
    await renderScreen();
    fireEvent.click(screen.getByRole("button", { name: "Afficher les noms des contacts…" }));
    await screen.findByRole("button", { name: "Noms des contacts activés" });
    const lastRow = document.querySelector<HTMLElement>('[role="option"][tabindex="0"]')!;
    lastRow.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(
      screen.getByRole("button", { name: "Ajouter une sauvegarde…" }),
    );
  });
});

describe("Ctrl+A and ⌘A", () => {
  it.each([
    ["Ctrl", { ctrlKey: true }],
    ["⌘", { metaKey: true }],
  ])(
    "%s+A selects nothing outside a text field, and the field's text inside one",
    async (_key, modifier) => {
      const { root } = await renderScreen();
      expect(fireEvent.keyDown(rows(root)[0]!, { key: "a", ...modifier })).toBe(false);
      expect(fireEvent.keyDown(document.body, { key: "A", ...modifier })).toBe(false);
      const search = screen.getByRole("textbox", { name: "Rechercher une conversation" });
      expect(fireEvent.keyDown(search, { key: "a", ...modifier })).toBe(true);
    },
  );
});

describe("the keys of a Mac window", () => {
  it("creates the ZIP from the name field's form, as Return does", async () => {
    const { bridge, root } = await renderScreen({}, { "marvek-export-path": "/Users/ana" });
    fireEvent.click(rows(root)[0]!);
    const name = await screen.findByRole("textbox", { name: "Votre nom dans le ZIP" });
    fireEvent.submit(name.closest("form")!);
    await waitFor(() =>
      expect(bridge.calls.some((call) => call.command === "export_conversation")).toBe(true),
    );
  });

  it("cancels the export under way on Escape, and makes no second ZIP of it", async () => {
    const exporting = deferred<string>();
    const { bridge, root } = await renderScreen(
      { export_conversation: () => exporting.promise },
      { "marvek-export-path": "/Users/ana" },
    );
    fireEvent.click(rows(root)[1]!);
    const create = await screen.findByRole("button", { name: "Créer le ZIP" });
    fireEvent.click(create);
    await screen.findByRole("button", { name: "Annuler" });
    expect(create.getAttribute("aria-disabled")).toBe("true");
    create.focus();
    fireEvent.click(create);
    await waitFor(() =>
      expect(only(root, ".status-line").textContent).toBe(
        "Le ZIP de cette conversation est déjà en cours de création.",
      ),
    );
    expect(document.activeElement).toBe(create);
    expect(bridge.calls.filter((call) => call.command === "export_conversation")).toHaveLength(1);

    fireEvent.keyDown(create, { key: "Escape" });
    await waitFor(() => expect(bridge.calls.at(-1)?.command).toBe("cancel_export"));
    exporting.reject("Création annulée.");
    await waitFor(() => expect(create.hasAttribute("aria-disabled")).toBe(false));
  });
});

describe("the announcements", () => {
  it("reads a status set again word for word as a new one", async () => {
    const { root } = await renderScreen(
      { export_conversation: () => deferred<string>().promise },
      { "marvek-export-path": "/Users/ana" },
    );
    fireEvent.click(rows(root)[0]!);
    const create = await screen.findByRole("button", { name: "Créer le ZIP" });
    fireEvent.click(create);
    fireEvent.click(create);
    const again = "Le ZIP de cette conversation est déjà en cours de création.";
    const first = await waitFor(() => {
      const line = only(root, ".status-line");
      expect(line.textContent).toBe(again);
      return line;
    });
    fireEvent.click(create);
    await waitFor(() => expect(only(root, ".status-line")).not.toBe(first));
    expect(only(root, ".status-line").textContent).toBe(again);
  });

  it("marks each empty field beside itself and gives it the focus at every press", async () => {
    const { root } = await renderScreen();
    fireEvent.click(rows(root)[0]!);
    const create = await screen.findByRole("button", { name: "Créer le ZIP" });
    const name = screen.getByRole("textbox", { name: "Votre nom dans le ZIP" });
    fireEvent.input(name, { target: { value: " " } });
    fireEvent.click(create);
    await waitFor(() => expect(document.activeElement).toBe(name));
    expect(name.getAttribute("aria-invalid")).toBe("true");
    expect(
      screen
        .getByRole("textbox", { name: "Votre nom dans le ZIP" })
        .getAttribute("aria-describedby"),
    ).toBe("self-name-error");
    expect(root.querySelector("#self-name-error")?.textContent).toBe(
      "Indiquez votre nom pour reconnaître vos messages dans le ZIP.",
    );
    expect(root.querySelector("#destination-error")?.textContent).toBe(
      "Choisissez où enregistrer le ZIP.",
    );
    expect(root.querySelector(".destination-row.is-invalid")).not.toBeNull();
    expect(only(root, ".status-line").textContent).toBe("");

    // With a name, the folder is what is left: its button takes the focus and names the sentence.
    fireEvent.input(name, { target: { value: "Ana" } });
    expect(root.querySelector("#self-name-error")?.textContent).toBe("");
    fireEvent.click(create);
    const choose = screen.getByRole("button", { name: "Choisir…" });
    await waitFor(() => expect(document.activeElement).toBe(choose));
    expect(choose.getAttribute("aria-describedby")).toBe("destination-error");
  });

  it("shows a failure as an error, with its mark, and news without", async () => {
    const { root } = await renderScreen(
      {
        export_conversation: () => {
          throw "Impossible de créer l’archive ZIP choisie.";
        },
      },
      { "marvek-export-path": "/Users/ana" },
    );
    fireEvent.click(rows(root)[0]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    await waitFor(() =>
      expect(only(root, ".status-line").textContent).toBe(
        "Impossible de créer l’archive ZIP choisie.",
      ),
    );
    expect(only(root, ".status-line").classList.contains("is-error")).toBe(true);
    expect(only(root, '.status-line .error-mark[aria-hidden="true"]')).not.toBeNull();
    fireEvent.click(rows(root)[1]!);
    await waitFor(() => expect(root.querySelector(".status-line.is-error")).toBeNull());
  });

  it("says that a ZIP waits behind another one", async () => {
    const { root } = await renderScreen(
      { export_conversation: () => deferred<string>().promise },
      { "marvek-export-path": "/Users/ana" },
    );
    fireEvent.click(rows(root)[0]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    fireEvent.click(rows(root)[1]!);
    fireEvent.click(await screen.findByRole("button", { name: "Créer le ZIP" }));
    await waitFor(() =>
      expect(only(root, ".export-phase").textContent).toBe("En attente du ZIP en cours…"),
    );
    expect(only(root, ".status-line").textContent).toBe(
      "Ce ZIP sera créé dès que le ZIP en cours sera prêt.",
    );
  });
});

describe("the destination folder", () => {
  it("is cut in its middle on screen, whole for assistive technology and in the tooltip", async () => {
    const path = "/Users/ana/Documents/Exports de Messages";
    const { root } = await renderScreen({}, { "marvek-export-path": path });
    fireEvent.click(rows(root)[0]!);
    const shown = await waitFor(() => only(root, ".destination-row strong.folder-path"));
    expect(shown.getAttribute("title")).toBe(path);
    expect(only(shown, ".sr-only").textContent).toBe(path);
    expect(
      [...shown.querySelectorAll('[aria-hidden="true"]')].map((part) => [
        part.className,
        part.textContent,
      ]),
    ).toEqual([
      ["path-head", "/Users/ana/Documents/"],
      ["path-tail", "Exports de Messages"],
    ]);
  });
});
