#!/usr/bin/env node
// The page's selection and search with every conversation of the large listing home selected,
// beside the same steps with one selected: the page itself (ui/src, bundled by the page's own
// Vite) drawn by Preact into a happy-dom document, in one Node process, outside any test runner.
//
// Builds the home of 20,000 chats (bench/large_listing.hpp, by listing_bench_home), lists it with
// parlivo-invoke (18,000 conversations once the SMS twins are merged), then, for each round and
// in turns, times from the event to the page drawn again:
//   - a click on one row (1 selected) against Ctrl+A in the list (all selected);
//   - a letter typed into the search field with 1 selected, and with all selected;
//   - a Ctrl-click adding a row to 2 selected, and taking one out of all selected.
// Each selection change is followed by a pause longer than the page's wait before it asks for
// the selection's overview, so that the request (and the one copy of the ids it sends) falls
// between the steps timed. Then the heap the page allocates per Ctrl-click, with all selected and
// with one: V8's young generation made large enough that no collection runs among the clicks, so
// the growth of the heap is what they allocated (with two selected, rows go from 2 to 3 and
// back: both keep the pane for several).
//
//   node --expose-gc --max-semi-space-size=256 --min-semi-space-size=256 \
//       bench/page_selection.mjs --invoke build/parlivo-invoke \
//       --home-builder build/listing_bench_home [--rounds 15]
// (after `cd ui && npm ci` and building the two targets)

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const benchDir = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.join(benchDir, "..", "ui");
const { values: options } = parseArgs({
  options: {
    invoke: { type: "string" },
    "home-builder": { type: "string" },
    rounds: { type: "string", default: "15" },
  },
});
if (options.invoke === undefined || options["home-builder"] === undefined) {
  console.error(
    "usage: page_selection.mjs --invoke PARLIVO_INVOKE --home-builder LISTING_BENCH_HOME",
  );
  process.exit(2);
}
if (typeof globalThis.gc !== "function") {
  console.error(
    "run with node --expose-gc --max-semi-space-size=256 --min-semi-space-size=256",
  );
  process.exit(2);
}
const rounds = Number(options.rounds);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "parlivo-page-selection-"));

try {
  // The listing the page gets from the native side for that home.
  const home = path.join(work, "home");
  fs.mkdirSync(home);
  execFileSync(path.resolve(options["home-builder"]), [home], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(work, "data"),
  };
  const reply = JSON.parse(
    execFileSync(path.resolve(options.invoke), ["list_conversations", "{}"], {
      env,
      maxBuffer: 1 << 30,
    }).toString(),
  );
  const conversations = reply.ok;

  // The page's modules as one script for Node, by the page's own bundler.
  const vite = await import(
    pathToFileURL(path.join(uiDir, "node_modules/vite/dist/node/index.js")).href
  );
  const outDir = path.join(work, "bundle");
  await vite.build({
    root: uiDir,
    configFile: path.join(uiDir, "vite.config.ts"),
    logLevel: "warn",
    ssr: { noExternal: true },
    // The scenario lies outside the page's folder: its imports are the page's.
    resolve: { alias: { preact: path.join(uiDir, "node_modules/preact") } },
    build: {
      ssr: path.join(benchDir, "page_selection_scenario.tsx"),
      outDir,
      emptyOutDir: true,
      minify: false,
      target: "node20",
    },
  });

  // A document for the page: happy-dom's window as the global object's browser parts.
  const { Window } = await import(
    pathToFileURL(path.join(uiDir, "node_modules/happy-dom/lib/index.js")).href
  );
  const window = new Window({ url: "http://localhost/" });
  for (const key of Object.getOwnPropertyNames(window)) {
    if (!(key in globalThis) && key !== "undefined") {
      globalThis[key] = window[key];
    }
  }
  for (const key of [
    "window",
    "document",
    "navigator",
    "Event",
    "MouseEvent",
    "KeyboardEvent",
    "InputEvent",
    "FocusEvent",
    "HTMLElement",
    "Node",
    "Element",
    "getComputedStyle",
    "requestAnimationFrame",
    "cancelAnimationFrame",
  ]) {
    const value = key === "window" ? window : window[key];
    Object.defineProperty(globalThis, key, {
      value,
      configurable: true,
      writable: true,
    });
  }

  const entry = fs
    .readdirSync(outDir)
    .find((name) => name.endsWith(".js") || name.endsWith(".mjs"));
  const { openPage } = await import(
    pathToFileURL(path.join(outDir, entry)).href
  );
  const page = await openPage(conversations);
  const all = conversations.length;
  const pause = () => new Promise((resolve) => setTimeout(resolve, 300));

  const figures = { selectionChange: [], keystroke: [], ctrlClick: [] };
  for (let round = 0; round <= rounds; round += 1) {
    const one = {};
    const many = {};
    one.selectionChange = await page.click(0, false);
    await pause();
    one.keystroke = await page.keystroke("g");
    // Beside a Ctrl-click among all selected, one among two, which keeps the pane for several.
    await page.click(2, true);
    await pause();
    one.ctrlClick = await page.click(1, true);
    await pause();
    many.selectionChange = await page.selectAll();
    await pause();
    if (page.selectedCount() !== all)
      throw new Error(`${page.selectedCount()} selected, not ${all}`);
    many.keystroke = await page.keystroke("g");
    many.ctrlClick = await page.click(1, true);
    await pause();
    // The first round warms the code up and is not counted.
    if (round > 0) {
      for (const step of Object.keys(figures))
        figures[step].push([many[step], one[step]]);
    }
  }

  const heapPerCtrlClick = async (selectAll) => {
    await page.click(0, false);
    await (selectAll ? page.selectAll() : page.click(2, true));
    await pause();
    const clicks = 20;
    globalThis.gc();
    const before = process.memoryUsage().heapUsed;
    for (let click = 0; click < clicks; click += 1) await page.click(1, true);
    const after = process.memoryUsage().heapUsed;
    await pause();
    return (after - before) / clicks;
  };
  const heapMany = await heapPerCtrlClick(true);
  const heapTwo = await heapPerCtrlClick(false);

  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 === 1
      ? sorted[middle]
      : (sorted[middle - 1] + sorted[middle]) / 2;
  };
  const names = {
    selectionChange: "Ctrl+A (all selected) / a click (1 selected)",
    keystroke: "a search letter, all selected / 1 selected",
    ctrlClick: "a Ctrl-click, all selected / 2 selected",
  };
  console.log(
    `${all} conversations, ${rounds} rounds; medians, and the median of the ratios pair by pair`,
  );
  for (const [step, pairs] of Object.entries(figures)) {
    const manyMs = median(pairs.map(([many]) => many));
    const oneMs = median(pairs.map(([, one]) => one));
    const ratio = median(pairs.map(([many, one]) => many / one));
    console.log(
      `${names[step]}: ${manyMs.toFixed(2)} ms / ${oneMs.toFixed(2)} ms, ratio ${ratio.toFixed(2)}`,
    );
  }
  console.log(
    `heap allocated per Ctrl-click: ${(heapMany / 1024).toFixed(1)} KiB all selected / ${(heapTwo / 1024).toFixed(1)} KiB 2 selected, ratio ${(heapMany / heapTwo).toFixed(2)}`,
  );
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
