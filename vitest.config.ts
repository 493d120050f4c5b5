import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "common/**/*.test.ts", "tools/**/*.test.mjs"],
    environment: "happy-dom",
    // Tests never fetch: a parsed page must not try to load its style sheets or scripts.
    environmentOptions: {
      happyDOM: {
        settings: {
          disableCSSFileLoading: true,
          disableJavaScriptFileLoading: true,
          handleDisabledFileLoadingAsSuccess: true,
        },
      },
    },
  },
});
