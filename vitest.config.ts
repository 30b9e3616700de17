import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Interface unit tests: beside their modules, DOM tests opt in with
// `// @vitest-environment jsdom` at the top of the file.
export default defineConfig({
  plugins: [react()],
  define: {
    __VELMOR_WEB_BUILD__: "false",
    __VELMOR_DEFAULT_API_URL__: JSON.stringify("http://127.0.0.1:8787/api/v1"),
  },
  test: {
    include: ["ui/**/*.test.{ts,tsx}", "web/**/*.test.{ts,tsx}"],
    environment: "node",
    setupFiles: ["ui/store/testing/owner-at-terminal.ts"],
    testTimeout: 20000,
  },
});
