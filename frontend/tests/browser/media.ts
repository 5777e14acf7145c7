// A page for the browser test of the decoding worker and the stage: it hands the real modules
// to the test, which drives them with page.evaluate.

import { createImageDecoder, defaultDecoderEnvironment } from "../../src/media/imageDecoder";
import { PhotoStage } from "../../src/media/photoStage";
import { createFilterIndexes } from "../../src/cull/filterIndexes";
import { createAppState } from "../../src/core/state";

(window as unknown as { __media: unknown }).__media = { createImageDecoder, defaultDecoderEnvironment, PhotoStage, createFilterIndexes, createAppState };
