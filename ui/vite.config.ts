/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

// The "fake" mode builds the page with the in-memory back end, for browser tests
// and for working on the page outside the application window.
export default defineConfig(({ command, mode }) => {
  const fake = command === "serve" || mode === "fake" || mode === "test";
  return {
    plugins: [vue()],
    define: { __FAKE__: JSON.stringify(fake) },
    server: { port: 47831, strictPort: true, host: "127.0.0.1" },
    build: {
      outDir: mode === "fake" ? "dist-fake" : "dist",
      emptyOutDir: true,
      target: "es2022",
      modulePreload: { polyfill: false },
      // Fonts ship as files: the page's policy allows no data: fonts.
      assetsInlineLimit: 0,
    },
    test: {
      environment: "happy-dom",
      include: ["tests/**/*.test.ts"],
      restoreMocks: true,
    },
  };
});
