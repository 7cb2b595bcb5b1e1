/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The page is served from the root of the application's own URL scheme and carried inside the
// executable, so the build must yield exactly one markup file, one style sheet and one script.
export default defineConfig({
  base: "/",
  publicDir: false,
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  build: {
    // The window's web engine is the system's own; the oldest supported system ships Safari 14's.
    target: "safari14",
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
