// A fresh folder inside the run's temporary folder, which the global setup removes at the end.

import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { inject } from "vitest";
import "./scratchRoot";

export function scratchDir(prefix: string): string {
  return mkdtempSync(join(inject("scratchRoot"), prefix));
}
