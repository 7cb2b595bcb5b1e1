// @vitest-environment node
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { Window } from "happy-dom";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const uiRoot = fileURLToPath(new URL("..", import.meta.url));
let outDir = "";

async function listFiles(folder: string): Promise<string[]> {
  const entries = await readdir(folder, { recursive: true, withFileTypes: true });
  return entries
    .filter((entry) => entry.isFile())
    .map((entry) => relative(outDir, join(entry.parentPath, entry.name)))
    .sort();
}

beforeAll(async () => {
  outDir = await mkdtemp(join(tmpdir(), "parlivo-ui-"));
  await build({
    root: uiRoot,
    mode: "production",
    logLevel: "silent",
    build: { outDir, emptyOutDir: true },
  });
}, 60_000);

afterAll(async () => {
  await rm(outDir, { recursive: true, force: true });
});

describe("the page build", () => {
  it("yields exactly the markup, one style sheet and one script", async () => {
    const files = await listFiles(outDir);
    expect(files).toEqual([
      expect.stringMatching(/^assets\/index-[\w-]+\.(css|js)$/),
      expect.stringMatching(/^assets\/index-[\w-]+\.(css|js)$/),
      "index.html",
    ]);
    expect(files.filter((file) => file.endsWith(".css"))).toHaveLength(1);
  });

  it("writes minimal markup that loads both assets from the root", async () => {
    const files = await listFiles(outDir);
    const css = files.find((file) => file.endsWith(".css"));
    const js = files.find((file) => file.endsWith(".js"));
    const markup = await readFile(join(outDir, "index.html"), "utf8");
    const document = new new Window().DOMParser().parseFromString(markup, "text/html");
    expect(document.documentElement.lang).toBe("fr");
    expect(document.querySelector("meta[charset]")?.getAttribute("charset")?.toLowerCase()).toBe(
      "utf-8",
    );
    expect(document.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0",
    );
    const script = document.querySelector('head > script[type="module"]');
    expect(script?.getAttribute("src")).toBe(`/${js}`);
    expect(script?.getAttribute("crossorigin")).toBe("");
    const style = document.querySelector('head > link[rel="stylesheet"]');
    expect(style?.getAttribute("href")).toBe(`/${css}`);
    expect(style?.getAttribute("crossorigin")).toBe("");
    expect(document.body.innerHTML.trim()).toBe('<div id="root"></div>');
  });
});
