import { defineConfig } from "vitest/config";

// Tests that drive real programs (velmor-cloud, velmor-billiard, Chromium):
// one file at a time, generous time-outs.
export default defineConfig({
  test: {
    include: ["tests/cloud/**/*.test.ts", "e2e/**/*.e2e.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
