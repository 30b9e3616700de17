import { defineConfig } from "vitest/config";

// The installed program, driven after `dpkg -i` by packaging/test-package.sh (not part of CTest:
// it needs the packages installed).
export default defineConfig({
  test: {
    include: ["packaging/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
