/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import vue from "@vitejs/plugin-vue";

// The Latin and Cyrillic faces of both families are asked for with the page, not only once
// the first text is laid out, so that the page's first paint is already in its own type.
function preloadFonts(): Plugin {
  const wanted = /^assets\/(inter-tight|martian-mono)-(latin|cyrillic)-wght-normal-[\w-]+\.woff2$/;
  return {
    name: "preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (_html, { bundle }) =>
        Object.keys(bundle ?? {})
          .filter((file) => wanted.test(file))
          .sort()
          .map((file) => ({
            tag: "link",
            attrs: { rel: "preload", href: `/${file}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          })),
    },
  };
}

// The "fake" mode builds the page with the in-memory back end, for browser tests
// and for working on the page outside the application window.
export default defineConfig(({ command, mode }) => {
  const fake = command === "serve" || mode === "fake" || mode === "test";
  return {
    plugins: [vue(), preloadFonts()],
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
