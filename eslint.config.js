import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import importX, { createNodeResolver } from "eslint-plugin-import-x";
import globals from "globals";

// The interface's layers, each importing only the ones below it:
//   app (ui/app, the entry ui/main.ts)  composes the screens;
//   features (ui/hall, ui/cloud)        know nothing of each other;
//   shared (ui/shell, ui/store, the host channel ui/invoke.ts, the web worker web/).
const APP = ["./ui/app", "./ui/main.ts"];
const FEATURES = ["./ui/hall", "./ui/cloud"];
const SHARED = ["./ui/shell", "./ui/store", "./ui/invoke.ts", "./web"];

const layers = [
  {
    target: SHARED,
    from: [...FEATURES, ...APP],
    message: "Shared code (shell, store, the host channel, the web worker) never imports a feature or the app.",
  },
  { target: FEATURES, from: APP, message: "A feature never imports the app layer, which composes the features." },
  { target: "./ui/hall", from: "./ui/cloud", message: "The hall does not import the cloud feature." },
  { target: "./ui/cloud", from: "./ui/hall", message: "The cloud feature does not import the hall." },
];

export default tseslint.config(
  { ignores: ["build*/**", "node_modules/**", "dist*/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["ui/**/*.{ts,tsx}", "web/**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".json"] })],
    },
    rules: {
      "import-x/no-cycle": ["error", { ignoreExternal: true }],
      "import-x/no-restricted-paths": ["error", { zones: layers }],
    },
  },
  {
    files: ["**/*.{js,mjs,cjs}"],
    languageOptions: { globals: { ...globals.node } },
  },
);
