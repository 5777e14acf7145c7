// Hot paths of the metadata editor in a 5,000-photo wedding: opening the folder applies every
// photo's saved corrections (a capture shift on the whole second camera), and stepping through
// photos with the EXIF tab open draws the panel once per photo.

import { bench, describe } from "vitest";
import { applyEditsToPhoto, renderMetadataPanel, type FolderMetadataEdits } from "../../src/dialogs/metadataEditor";
import { createAppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";

const COUNT = 5000;

function photo(i: number): Photo {
  const stem = `DSC_${String(i).padStart(5, "0")}`;
  return {
    id: `${stem}.ARW`,
    file_name: `${stem}.ARW`,
    file_path: `/Shoots/Wedding/${stem}.ARW`,
    ext: "ARW",
    width: 7008,
    height: 4672,
    camera_make: "Sony",
    camera_model: "ILCE-7M4",
    lens_model: "FE 24-70mm F2.8 GM II",
    iso: 800,
    aperture: 2.8,
    shutter_speed: "1/250",
    focal_length_mm: 50,
    capture_timestamp_ms: Date.UTC(2026, 9, 21, 9) + i * 900,
  };
}

// Every other photo came from a second body whose clock ran an hour and a half behind.
const edits: FolderMetadataEdits = {};
for (let i = 1; i < COUNT; i += 2) edits[photo(i).id] = { date_offset: { hours: 1, minutes: 30 }, make: "Canon", iso: 1600 };

describe("metadata edits", () => {
  bench("apply the saved edits of 5,000 photos at folder opening", () => {
    const photos = Array.from({ length: COUNT }, (_, i) => photo(i));
    for (const p of photos) {
      const own = edits[p.id];
      if (own) applyEditsToPhoto(p, own);
    }
  });

  const state = createAppState();
  const shown = photo(7);
  const details = { make: "Sony", model: "ILCE-7M4", lens: "FE 24-70mm F2.8 GM II", iso: 800, aperture: 2.8, shutter: "1/250", focal_mm: 50, date_taken: "2026:10:21 09:00:06", file_size_bytes: 25_000_000 };
  bench("draw the EXIF panel of one photo", () => {
    renderMetadataPanel({ state, photo: shown, details, edits: edits[photo(1).id], targetCount: 1 });
  });
});
