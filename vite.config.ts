import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Two builds of one interface: "desktop" is served from the root of the host's
// application scheme; "web" lives under /billiard/ on velmor-cloud.
export default defineConfig(({ mode }) => {
  const web = mode === "web";
  return {
    root: "ui",
    base: web ? "/billiard/" : "/",
    publicDir: web ? "../web/public" : false,
    plugins: [react()],
    define: {
      __VELMOR_WEB_BUILD__: JSON.stringify(web),
      __VELMOR_DEFAULT_API_URL__: JSON.stringify(process.env.VELMOR_API_URL ?? "http://127.0.0.1:8787/api/v1"),
    },
    worker: { format: "es" },
    optimizeDeps: { exclude: ["@sqlite.org/sqlite-wasm"] },
    build: {
      outDir: process.env.VELMOR_UI_OUT ?? (web ? "../build/ui-web" : "../build/ui-desktop"),
      emptyOutDir: true,
      target: "es2022",
      sourcemap: false,
      rollupOptions: {
        output: {
          // Scripts made only of ASCII are read and parsed as 8-bit text, which is quicker than the
          // 16-bit form a single other character forces on the whole file.
          charset: "ascii",
          // React's renderer is a chunk of its own, fetched beside the interface: the page parses
          // each chunk as it arrives, and replies to the migrations' commands are handled between.
          codeSplitting: { groups: [{ name: "react-dom", test: /node_modules[\\/](react-dom|scheduler)[\\/]/ }] },
        },
      },
    },
  };
});
