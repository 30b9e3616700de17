import { resolve } from "node:path";
import { defineConfig } from "vite";

// The convergence test's device program: tests/convergence/device.ts and the
// interface modules it runs, bundled for Node. Packages stay external and are
// loaded from node_modules, so the output must sit inside the repository
// (VELMOR_DEVICE_OUT, by default build/convergence).
const root = resolve(import.meta.dirname, "../..");

export default defineConfig({
  root,
  logLevel: "warn",
  define: {
    __VELMOR_WEB_BUILD__: "false",
    // Never used: every device is pointed at its proxy through the stored server key.
    __VELMOR_DEFAULT_API_URL__: JSON.stringify("http://127.0.0.1:9/api/v1"),
  },
  build: {
    ssr: resolve(root, "tests/convergence/device.ts"),
    outDir: process.env.VELMOR_DEVICE_OUT ?? resolve(root, "build/convergence"),
    emptyOutDir: true,
    target: "node20",
    sourcemap: true,
    minify: false,
    rollupOptions: { output: { format: "es", entryFileNames: "device.mjs" } },
  },
});
