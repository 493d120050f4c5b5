import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "common/**/*.test.ts"],
    environment: "happy-dom",
  },
});
