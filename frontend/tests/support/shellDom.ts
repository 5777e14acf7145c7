// Loads the page skeleton of index.html into the test document.

import { readFileSync } from "node:fs";
import { resolve } from "node:path";

const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");

export function loadSkeleton(): void {
  const body = /<body([^>]*)>([\s\S]*)<\/body>/.exec(html)!;
  document.body.className = /class="([^"]*)"/.exec(body[1]!)?.[1] ?? "";
  document.body.innerHTML = body[2]!;
  document.title = "";
}

export const skeletonHtml = html;
