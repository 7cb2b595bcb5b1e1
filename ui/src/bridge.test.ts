import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import {
  invoke,
  listenToExportEvents,
  nativeBridge,
  type BatchItem,
  type ExportProgress,
} from "./bridge";

/// Installs a native side that answers every message with `reply` and records what it got.
function installHandler(reply: unknown) {
  const received: unknown[] = [];
  window.webkit = {
    messageHandlers: {
      parlivo: {
        postMessage: async (message: string) => {
          received.push(JSON.parse(message));
          return reply;
        },
      },
    },
  };
  return received;
}

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("sends the command and its arguments as one JSON text and resolves with the result", async () => {
    const received = installHandler(
      JSON.stringify({ ok: [{ id: "7", title: "Ana", is_group: false }] }),
    );
    await expect(invoke("list_conversations", {})).resolves.toEqual([
      { id: "7", title: "Ana", is_group: false },
    ]);
    expect(received).toEqual([{ command: "list_conversations", args: {} }]);
  });

  it.each([
    ["a null result", JSON.stringify({ ok: null }), null],
    ["a text result", JSON.stringify({ ok: "/tmp/a.zip" }), "/tmp/a.zip"],
  ])("resolves with %s", async (_case, reply, expected) => {
    installHandler(reply);
    await expect(invoke("request_contacts_access", {})).resolves.toEqual(expected);
  });

  it("rejects with the error value itself, not an Error", async () => {
    installHandler(JSON.stringify({ error: "Impossible de créer l’archive." }));
    await expect(
      invoke("export_conversation", {
        conversationId: "1",
        conversationName: "A",
        selfName: "Moi",
        outputDirectory: "/",
        convertMedia: false,
        exportId: "1",
      }),
    ).rejects.toBe("Impossible de créer l’archive.");
  });

  it.each([
    ["a text that is not JSON", "<html>"],
    ["JSON without ok or error", JSON.stringify({ result: 1 })],
    ["a JSON array", "[]"],
    ["a value that is not text", { ok: 1 }],
  ])("rejects with a sentence when the reply is %s", async (_case, reply) => {
    installHandler(reply);
    await expect(invoke("app:name", {})).rejects.toBe("Réponse inattendue de l’application.");
  });

  it("rejects with a sentence outside the application", async () => {
    await expect(invoke("app:version", {})).rejects.toBe(
      "Le pont vers l’application est indisponible.",
    );
  });
});

describe("nativeBridge", () => {
  it("calls the shell's folder picker and reveal services with their argument shapes", async () => {
    const received = installHandler(JSON.stringify({ ok: null }));
    const options = { title: "Choisir", directory: true, multiple: false };
    await expect(nativeBridge.openFolderDialog(options)).resolves.toBeNull();
    await nativeBridge.revealItemInDir("/tmp/a.zip");
    expect(received).toEqual([
      { command: "dialog:open", args: { options } },
      { command: "opener:reveal_item_in_dir", args: { paths: ["/tmp/a.zip"] } },
    ]);
  });
});

describe("listenToExportEvents", () => {
  function listen() {
    const target = new EventTarget();
    const progress: ExportProgress[] = [];
    const missing: number[] = [];
    const unreadable: number[] = [];
    const items: BatchItem[] = [];
    const stop = listenToExportEvents(target, {
      progress: (report) => progress.push(report),
      missing: (count) => missing.push(count),
      unreadable: (count) => unreadable.push(count),
      batchItem: (item) => items.push(item),
    });
    const send = (name: string, detail: unknown) =>
      target.dispatchEvent(new CustomEvent(`parlivo:${name}`, { detail }));
    return { progress, missing, unreadable, items, send, stop };
  }

  it("passes well-formed reports on, in order, until stopped", () => {
    const { progress, missing, unreadable, items, send, stop } = listen();
    send("export-progress", { phase: "reading", done: 0, total: 0 });
    send("export-progress", { phase: "copying", done: 3, total: 9, position: 2 });
    send("export-missing", { count: 2 });
    send("export-unreadable", { count: 4 });
    send("export-batch-item", { position: 0, archivePath: "/tmp/a.zip" });
    send("export-batch-item", { position: 1, error: "Création annulée." });
    stop();
    send("export-progress", { phase: "writing", done: 1, total: 2 });
    send("export-missing", { count: 5 });
    send("export-unreadable", { count: 6 });
    send("export-batch-item", { position: 2, archivePath: "/tmp/b.zip" });
    expect(progress).toEqual([
      { phase: "reading", done: 0, total: 0 },
      { phase: "copying", done: 3, total: 9, position: 2 },
    ]);
    expect(missing).toEqual([2]);
    expect(unreadable).toEqual([4]);
    expect(items).toEqual([
      { position: 0, archivePath: "/tmp/a.zip" },
      { position: 1, error: "Création annulée." },
    ]);
  });

  // The table the native side's test also reads: each phase it names is one the page takes.
  const nativePhases: string[] = JSON.parse(
    readFileSync(join(dirname(fileURLToPath(import.meta.url)), "exportPhases.json"), "utf8"),
  );

  it.each(nativePhases)("passes on the native side's phase %s", (phase) => {
    const { progress, send } = listen();
    send("export-progress", { phase, done: 1, total: 2 });
    expect(progress).toEqual([{ phase, done: 1, total: 2 }]);
  });

  it.each([
    ["no detail", "export-progress", null],
    ["an unknown phase", "export-progress", { phase: "zipping", done: 1, total: 2 }],
    ["a text count", "export-progress", { phase: "copying", done: "1", total: 2 }],
    ["a negative count", "export-progress", { phase: "copying", done: -1, total: 2 }],
    ["a text position", "export-progress", { phase: "copying", done: 1, total: 2, position: "1" }],
    ["a batch item without position", "export-batch-item", { archivePath: "/tmp/a.zip" }],
    ["a batch item with neither archive nor error", "export-batch-item", { position: 1 }],
    [
      "a batch item whose archive is not text",
      "export-batch-item",
      { position: 1, archivePath: 3 },
    ],
    ["a missing count that is not a number", "export-missing", { count: "3" }],
    ["a fractional missing count", "export-missing", { count: 1.5 }],
    ["an unreadable count that is not a number", "export-unreadable", { count: "3" }],
    ["another event name", "export-other", { count: 1 }],
  ])("drops an event with %s", (_case, name, detail) => {
    const { progress, missing, unreadable, items, send } = listen();
    send(name, detail);
    expect(items).toEqual([]);
    expect(progress).toEqual([]);
    expect(missing).toEqual([]);
    expect(unreadable).toEqual([]);
  });
});
