// The photo grid of a 10,000-photo shoot on the virtual list (happy-dom's DOM, so the figures
// are script time, layout excluded): a scroll step, a re-render of the whole window, and the
// update of one card after a rating.

import { bench, describe } from "vitest";
import { createVirtualList } from "../../src/media/virtualList";
import type { Photo } from "../../src/core/types";
import { benchPhotos, GRID_CARD_LIMIT, GRID_OPTIONS, gridCard } from "./gridFixture";

const photos = benchPhotos();
const COUNT = photos.length;

const container = document.createElement("div");
document.body.appendChild(container);
Object.defineProperty(container, "clientWidth", { get: () => 1400 });
Object.defineProperty(container, "clientHeight", { get: () => 900 });
let scrollTop = 0;
Object.defineProperty(container, "scrollTop", { get: () => scrollTop, set: (v: number) => (scrollTop = v) });

const grid = createVirtualList<Photo>({ container, ...GRID_OPTIONS, renderItem: gridCard });
grid.setItems(photos);

const inPage = () => container.querySelectorAll(".ps-grid-card").length;
const LIMIT = GRID_CARD_LIMIT;
if (inPage() > LIMIT) throw new Error(`the grid holds ${inPage()} cards, more than ${LIMIT}`);
console.log(`grid of ${COUNT} photos: ${inPage()} cards in the page (at most ${LIMIT})`);

let step = 0;
let rating = 0;

describe(`grid of ${COUNT.toLocaleString("en")} photos`, () => {
  bench("scroll by one row and render the new window", () => {
    step = (step + 1) % 2000;
    scrollTop = step * 189;
    grid.updateVisible();
    if (inPage() > LIMIT) throw new Error("too many cards in the page");
  });

  bench("re-render the whole window", () => {
    grid.forceRenderVisible();
  });

  bench("update one card after a rating", () => {
    const { start, end } = grid.getVisibleRange();
    const index = start + ((end - start) >> 1);
    photos[index].stars = rating = (rating + 1) % 6;
    if (!grid.updateItem(index)) throw new Error("the card is not on screen");
  });
});
