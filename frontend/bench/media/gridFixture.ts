// The photo grid the benchmarks scroll: a 10,000-photo shoot and the card each photo draws
// (picture, name, stars, pick and label), in happy-dom and in Chromium alike.

import { escapeHtml } from "../../src/core/text";
import type { Photo } from "../../src/core/types";

export const GRID_PHOTOS = 10000;

export function benchPhotos(count = GRID_PHOTOS): Photo[] {
  return Array.from({ length: count }, (_, i) => {
    const stem = `DSC_${String(i).padStart(5, "0")}`;
    return {
      id: `Ceremony/${stem}.ARW`,
      file_name: `${stem}.ARW`,
      stem,
      stars: i % 6,
      pick_flag: i % 11 === 0 ? 1 : 0,
      color_label: i % 5 === 0 ? "Green" : "None",
      engine_thumb_url: `data:image/gif;base64,R0lGODlhAQABAAAAACw=#${i}`,
    };
  });
}

export function gridCard(photo: Photo, index: number): string {
  const stars = Number(photo.stars) || 0;
  return (
    `<div class="ps-grid-card${photo.pick_flag === 1 ? " is-picked" : ""}" data-photo-id="${escapeHtml(photo.id)}" data-index="${index}">` +
    `<img loading="lazy" decoding="async" src="${escapeHtml(String(photo.engine_thumb_url))}" alt="">` +
    `<div class="ps-grid-card-meta"><span class="ps-grid-card-name">${escapeHtml(photo.file_name)}</span>` +
    `<span class="ps-grid-card-stars" aria-label="${stars} stars">${"★".repeat(stars)}${"☆".repeat(5 - stars)}</span>` +
    `<span class="ps-grid-card-label is-${escapeHtml(String(photo.color_label).toLowerCase())}"></span></div></div>`
  );
}

/** Grid options of the benchmark: 1400 × 900 px give 7 columns and rows of 181 px. */
export const GRID_OPTIONS = { mode: "grid" as const, minColWidth: 180, getItemHeight: (w: number) => Math.round(w * 0.75) + 36 };

/** Cards the grid may hold: the rows in view plus one, and two more on each side. */
export const GRID_CARD_LIMIT = (Math.ceil(900 / 189) + 1 + 4) * 7;
