import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

/// Serves the look-at-it harness; not part of the page build.
export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  server: { host: "127.0.0.1", port: 5199, strictPort: true },
});
