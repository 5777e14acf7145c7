// Hot paths of the cull screens on a 10,000-photo shoot: every filter pass, regrouping after
// a settings change, sorting, and matching a client's code list.

import { bench, describe } from "vitest";
import { defaultCullFilters, photoPassesFilters, rawJpegPartners, ratedScenes } from "../../src/core/vocabulary";
import { groupBaseScenes, regroupScenes, sortPhotos } from "../../src/core/scenes";
import { parseClientCodes, photoMatchesCodes } from "../../src/core/clientCodes";
import type { Photo, PhotoList } from "../../src/core/types";
import { memoFilteredPhotos } from "../../src/app/shell";
import { createAppState } from "../../src/core/state";

function shoot(count: number): PhotoList {
  const list: PhotoList = [];
  let t = Date.UTC(2026, 9, 21, 9, 0, 0);
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < count; i++) {
    t += random() < 0.8 ? 800 : 30000;
    const stem = `DSC_${String(i).padStart(5, "0")}`;
    const photo: Photo = {
      id: `Ceremony/${stem}.ARW`,
      file_name: `${stem}.ARW`,
      stem,
      file_path: `/Shoots/W/Ceremony/${stem}.ARW`,
      is_raw: true,
      capture_timestamp_ms: t,
      camera_model: "Alpha 7 IV",
      stars: i % 7 === 0 ? 3 : 0,
      pick_flag: i % 11 === 0 ? 1 : 0,
      color_label: i % 5 === 0 ? "Green" : "None",
      engine_asset_id: `asset-${i}`,
      focus_score: 1 + (i % 10),
      green_sharpness: 60 + (i % 40),
      overall_cull_score: (i % 100) / 100,
      faces: [
        { eye_status: i % 9 ? "open" : "closed", is_blink: i % 9 === 0, bbox_norm: [0.3, 0.2, 0.1, 0.1], smile_score: (i % 10) / 10 },
        { eye_status: "open", bbox_norm: [0.45, 0.2, 0.1, 0.1], kiss_score: i % 13 === 0 ? 0.4 : 0 },
      ],
    };
    list.push(photo);
  }
  const pairs: Record<string, number> = {};
  for (let i = 1; i < count; i++) pairs[`asset${i - 1}:asset${i}`] = random();
  list._pairSimilarities = pairs;
  groupBaseScenes(list);
  return list;
}

const photos = shoot(10000);
const filters = { ...defaultCullFilters(), eyes: ["open", "squint"], expression: ["smile", "big_smile", "kiss"], focusLevel: 4 };
const codes = parseClientCodes(Array.from({ length: 300 }, (_, i) => String(i * 31)).join(", "));

describe("10,000 photos", () => {
  bench("filter pass (eyes, expression, focus)", () => {
    const rated = ratedScenes(photos);
    const partners = rawJpegPartners(photos);
    photos.filter((p) => photoPassesFilters(p, filters, null, rated, "/Shoots/W", partners));
  });

  bench("regroupScenes by similarity", () => {
    regroupScenes(photos, { mode: "similarity", similarity: 75 });
  });

  bench("sortPhotos by scene rank", () => {
    sortPhotos(photos, "scene_rank", "desc");
  });

  bench("match 300 client codes", () => {
    photos.filter((p) => photoMatchesCodes(p, codes));
  });
});

describe("a rating that takes a photo out of a star filter, then its undo (10,000 photos)", () => {
  const state = createAppState();
  state.activeFolder = "/Shoots/W";
  state.photos = photos.map((p) => ({ ...p, stars: 3 }));
  state.cullSortOrder = "scene_rank";
  state.cullFilters = { ...defaultCullFilters(), stars: [3] };
  const kept = memoFilteredPhotos();
  kept(state);
  const target = state.photos[4321];
  const rate = (stars: number, list: (s: typeof state) => unknown) => {
    target.stars = stars;
    kept.ratingsChanged(state, [target]);
    list(state);
  };
  bench("the kept list, the changed photo placed again", () => {
    rate(1, kept);
    rate(3, kept);
  });
  bench("filtering and sorting afresh", () => {
    rate(1, (s) => memoFilteredPhotos()(s));
    rate(3, (s) => memoFilteredPhotos()(s));
  });
});

describe("client text", () => {
  const message = "Chị ơi em lấy tấm " + Array.from({ length: 400 }, (_, i) => `DSC_${1000 + i}`).join(", ") + " và 12, 15 nhé";
  bench("parseClientCodes, 400 codes", () => {
    parseClientCodes(message);
  });
});
