import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The window's engine is Chromium 102 (QtWebEngine 6.4): keep syntax and CSS within it.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    target: "chrome102",
    cssTarget: "chrome102",
    assetsInlineLimit: 0,
    outDir: process.env.TC_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    // Stable names: the shell embeds the files it finds when CMake configures.
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name].js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    include: ["test/**/*.test.ts", "src/**/*.test.ts"],
    environment: "node",
  },
});
