// The benchmark's grid in a real page: the test drives scroll steps and card updates in a loop
// inside the page and reads back the script time per step.

import { createVirtualList } from "../../src/media/virtualList";
import { benchPhotos, GRID_OPTIONS, gridCard } from "../media/gridFixture";

const container = document.getElementById("grid")!;
const photos = benchPhotos();
const grid = createVirtualList({ container, ...GRID_OPTIONS, renderItem: gridCard });
grid.setItems(photos);
let row = 0;
let rating = 0;

(window as unknown as { __grid: unknown }).__grid = {
  cards: () => container.querySelectorAll(".ps-grid-card").length,
  /** Scrolls one row at a time and renders each new window; answers milliseconds per step. */
  scrollSteps(steps: number): number {
    const t0 = performance.now();
    for (let i = 0; i < steps; i++) {
      row = (row + 1) % 1400;
      container.scrollTop = row * 189;
      grid.updateVisible();
    }
    return (performance.now() - t0) / steps;
  },
  /** Rates the middle card of the window and redraws it; answers milliseconds per update. */
  updateCards(updates: number): number {
    const t0 = performance.now();
    for (let i = 0; i < updates; i++) {
      const { start, end } = grid.getVisibleRange();
      const index = start + ((end - start) >> 1);
      photos[index].stars = rating = (rating + 1) % 6;
      grid.updateItem(index);
    }
    return (performance.now() - t0) / updates;
  },
};
