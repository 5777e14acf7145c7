// The front-end's lint: typescript-eslint's type-aware recommended rules over the sources, with
// the type information of tsconfig.json.

import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "tests/**", "bench/**"] },
  ...tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // The screens are closures that hand out plain functions, none of which reads `this`:
      // passing `ratings.setStars` along is how they are wired, not a lost receiver.
      "@typescript-eslint/unbound-method": "off",
      // A parameter a signature must name but the body does not read starts with "_".
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
);
