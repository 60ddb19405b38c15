import { defineConfig } from "vite";
import { execFileSync } from "node:child_process";

// The bundle names the commit it was built from in its first line, so a
// package can prove that its interface belongs to its program.
function commit(): string {
  if (process.env.FENDREL_COMMIT) return process.env.FENDREL_COMMIT;
  try {
    return execFileSync("git", ["rev-parse", "HEAD"], { encoding: "utf8" }).trim();
  } catch {
    return "unbekannt";
  }
}

export default defineConfig({
  base: "/static/app/",
  publicDir: false,
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: "../web/static/app",
    emptyOutDir: true,
    target: "es2020",
    cssCodeSplit: false,
    reportCompressedSize: true,
    rolldownOptions: {
      input: "src/main.tsx",
      output: {
        entryFileNames: "fendrel.js",
        assetFileNames: (info) => (info.names?.[0]?.endsWith(".css") ? "fendrel.css" : "[name][extname]"),
        codeSplitting: false,
        postBanner: `/* fendrel-commit:${commit()} */`,
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
