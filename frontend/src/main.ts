// Entry point of the page: builds the state and the shell, then starts the front-end once
// the document's content has loaded.

import "./styles.css";
import { createShell } from "./shell";
import { createAppState } from "./state";
import { checkModelPack } from "./modelPack";
import { onUpdateStateChange, scheduleStartupUpdateCheck } from "./updates";
import { readTelemetrySwitch } from "./telemetry";
import { imageDecoder } from "./imageDecoder";
import { pageStage } from "./photoStage";

function startFrontEnd(): void {
  const stage = pageStage();
  const decoder = imageDecoder();
  const shell = createShell({
    state: createAppState(),
    services: { readTelemetrySwitch, scheduleStartupUpdateCheck, checkModelPack, onUpdateStateChange },
    actions: {
      cancelPrefetch: decoder.cancelPrefetch,
      cancelFullResolution: decoder.cancelFullResolution,
      releaseStageTextures: () => stage?.releaseHighResTextures({ includeActive: true }),
    },
  });
  void shell.start();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startFrontEnd, { once: true });
} else {
  startFrontEnd();
}
