// A rating key on a 10,000-photo shoot in happy-dom (script time, layout excluded): the star
// is set, recorded for undo, queued for saving and repainted in place, in the loupe and grid
// views, with no filter and with a star filter the photo stays in.

import { bench, describe } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { mountRatingBench } from "./ratingsFixture";

const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");
document.body.innerHTML = /<body[^>]*>([\s\S]*)<\/body>/.exec(html)![1];

// happy-dom has no layout: the scrolled lists get a size and a scroll offset of their own.
const SIZED = new Set(["cull-scenes-left-scroll", "cull-scene-list-scroll", "cull-scenes-grid-board"]);
const offsets = new WeakMap<Element, number>();
const proto = HTMLElement.prototype;
Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return SIZED.has(this.id) ? 860 : 0; } });
Object.defineProperty(proto, "clientWidth", { configurable: true, get(this: HTMLElement) { return SIZED.has(this.id) ? (this.id === "cull-scenes-grid-board" ? 1100 : 240) : 0; } });
Object.defineProperty(proto, "scrollTop", {
  configurable: true,
  get(this: HTMLElement) { return offsets.get(this) ?? 0; },
  set(this: HTMLElement, v: number) { offsets.set(this, Math.max(0, Number(v) || 0)); },
});

const { rateInPlace, view, COUNT } = mountRatingBench();

describe(`a rating key with ${COUNT.toLocaleString("en")} photos`, () => {
  bench("loupe view, no filter", () => {
    view("loupe", false);
    rateInPlace();
  });

  bench("loupe view, star filter the photo stays in", () => {
    view("loupe", true);
    rateInPlace();
  });

  bench("grid view, no filter", () => {
    view("grid", false);
    rateInPlace();
  });
});
