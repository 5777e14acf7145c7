// The sample set of the web preview: eight photos with faces, shown when the page runs in an
// ordinary browser without the desktop shell.

import { isDesktopShell } from "./bridge";
import { faceGeometry } from "./engine";
import { escapeHtml } from "../core/text";
import type { FaceRecord, Photo } from "../core/types";

/** A placeholder picture: a gradient, two circles and a label. */
export function sampleImage(label: string, color1 = "#2c2420", color2 = "#7a5c49"): string {
  if (!isDesktopShell()) {
    try {
      const canvas = document.createElement("canvas");
      canvas.width = 640;
      canvas.height = 427;
      const ctx = canvas.getContext("2d");
      if (ctx) {
        const gradient = ctx.createLinearGradient(0, 0, 640, 427);
        gradient.addColorStop(0, color1);
        gradient.addColorStop(1, color2);
        ctx.fillStyle = gradient;
        ctx.fillRect(0, 0, 640, 427);
        ctx.fillStyle = "#e8c3a9";
        ctx.beginPath();
        ctx.arc(295, 185, 58, 0, Math.PI * 2);
        ctx.fill();
        ctx.fillStyle = "#dfb69b";
        ctx.beginPath();
        ctx.arc(360, 194, 54, 0, Math.PI * 2);
        ctx.fill();
        ctx.fillStyle = "rgba(255,255,255,0.72)";
        ctx.font = "600 18px -apple-system, sans-serif";
        ctx.fillText(label, 28, 398);
        const url = canvas.toDataURL("image/jpeg", 0.88);
        if (url.startsWith("data:image/jpeg")) return url;
      }
    } catch {
      // Fall through to the vector picture.
    }
  }
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="800" viewBox="0 0 1200 800">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${escapeHtml(color1)}"/>` +
    `<stop offset="1" stop-color="${escapeHtml(color2)}"/></linearGradient></defs>` +
    `<rect width="1200" height="800" fill="url(#g)"/>` +
    `<circle cx="560" cy="340" r="110" fill="#e8c3a9" opacity="0.88"/>` +
    `<circle cx="670" cy="355" r="102" fill="#dfb69b" opacity="0.85"/>` +
    `<text x="60" y="740" font-family="sans-serif" font-size="28" fill="rgba(255,255,255,0.65)">${escapeHtml(label)}</text></svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

type SampleFace = Partial<FaceRecord>;

function sampleFace(index: number, label: string, x: number, extra: SampleFace = {}): SampleFace {
  const w = 0.09;
  const h = 0.13;
  return {
    face_index: index,
    face_id: `sample-face-${index}-${label}`,
    person_id: `sample-${label}`,
    person_label: label,
    ...faceGeometry(x, 0.22, w, h),
    eye_status: "open",
    status_color: "green",
    eye_icon: "Eyes Open",
    eye_icon_color: "Green",
    ear_score: 0.32,
    ear_left: 0.32,
    ear_right: 0.32,
    is_blink: false,
    is_kissing: false,
    is_wedding_exempt: false,
    exempt_reason: null,
    is_main_bride: index === 0,
    focus_sharpness: 90,
    face_sharpness: 90,
    user_facing_focus_score: 8,
    smile_score: 0.5,
    kiss_score: 0,
    expression: "smile",
    looking_down: false,
    main_weight: index === 0 ? 0.9 : 0.3,
    assessment_rating: "Neutral",
    ...extra,
  };
}

const BASE_TIME = Date.UTC(2026, 9, 21, 9, 30, 0);

interface SampleDefinition {
  stem: string;
  seconds: number;
  lens: string;
  stars: number;
  pick: number;
  label: string;
  bin: number;
  scene: number;
  faces: SampleFace[];
  extra?: Partial<Photo>;
}

const LENS_50 = "FE 50mm F1.2 GM";
const LENS_85 = "FE 85mm F1.4 GM II";
const LENS_35 = "FE 35mm F1.4 GM";

const SAMPLES: SampleDefinition[] = [
  { stem: "DSC_0341", seconds: 0, lens: LENS_50, stars: 5, pick: 1, label: "Green", bin: 1, scene: 1, faces: [sampleFace(0, "Cô dâu", 0.42), sampleFace(1, "Chú rể", 0.56)] },
  { stem: "DSC_0342", seconds: 2, lens: LENS_50, stars: 4, pick: 0, label: "None", bin: 1, scene: 1, faces: [sampleFace(0, "Cô dâu", 0.43), sampleFace(1, "Chú rể", 0.57, { expression: "big_smile", smile_score: 0.85 })] },
  {
    stem: "DSC_0343",
    seconds: 4,
    lens: LENS_50,
    stars: 2,
    pick: -1,
    label: "Red",
    bin: 1,
    scene: 1,
    faces: [
      sampleFace(0, "Cô dâu (Nhắm mắt)", 0.43, { eye_status: "closed", status_color: "red", is_blink: true, ear_score: 0.14, ear_left: 0.14, ear_right: 0.14, eye_icon: "Eyes Closed", eye_icon_color: "Red" }),
      sampleFace(1, "Chú rể", 0.57),
    ],
    extra: { is_blink: true, ear_min: 0.14 },
  },
  { stem: "DSC_0344", seconds: 20, lens: LENS_85, stars: 3, pick: 0, label: "Yellow", bin: 2, scene: 2, faces: [sampleFace(0, "Cô dâu", 0.45)] },
  { stem: "DSC_0355", seconds: 41, lens: LENS_85, stars: 0, pick: 0, label: "None", bin: 3, scene: 3, faces: [sampleFace(0, "Cô dâu", 0.3), sampleFace(1, "Chú rể", 0.45), sampleFace(2, "Người thân 1", 0.62)] },
  {
    stem: "DSC_0356",
    seconds: 43,
    lens: LENS_85,
    stars: 4,
    pick: 1,
    label: "Blue",
    bin: 3,
    scene: 3,
    faces: [
      sampleFace(0, "Cô dâu", 0.31, { eye_status: "squint", status_color: "yellow", is_wedding_exempt: true, exempt_reason: "Cười tít mắt tự nhiên", ear_score: 0.21, ear_left: 0.21, ear_right: 0.21, eye_icon: "Smiling / Laughing (Eyes Closed)", expression: "big_smile", smile_score: 0.92 }),
      sampleFace(1, "Chú rể", 0.46),
      sampleFace(2, "Người thân 1", 0.63),
    ],
  },
  { stem: "DSC_0388", seconds: 75, lens: LENS_35, stars: 0, pick: 0, label: "Purple", bin: 4, scene: 4, faces: [sampleFace(0, "Cô dâu", 0.2), sampleFace(1, "Chú rể", 0.35), sampleFace(2, "Người thân 1", 0.55), sampleFace(3, "Người thân 2", 0.7)] },
  { stem: "DSC_0419", seconds: 110, lens: LENS_35, stars: 1, pick: 0, label: "None", bin: 1, scene: 5, faces: [sampleFace(0, "Chú rể", 0.5)] },
];

/** The eight sample photos, fresh each call so that the screens may change them. */
export function samplePhotos(): Photo[] {
  return SAMPLES.map((sample, i) => ({
    id: `${sample.stem}.jpg`,
    file_name: `${sample.stem}.jpg`,
    stem: sample.stem,
    file_path: `./fixtures/sample-photos/${sample.stem}.jpg`,
    ext: "JPG",
    is_raw: false,
    width: 6000,
    height: 4000,
    rotation: 1,
    camera_make: "Sony",
    camera_model: "Alpha 7 IV",
    lens_model: sample.lens,
    iso: 400,
    aperture: sample.lens === LENS_50 ? 1.2 : 1.4,
    shutter_speed: "1/250",
    focal_length_mm: sample.lens === LENS_50 ? 50 : sample.lens === LENS_85 ? 85 : 35,
    capture_timestamp_ms: BASE_TIME + sample.seconds * 1000,
    af_point_x: 0.5,
    af_point_y: 0.38,
    stars: sample.stars,
    pick_flag: sample.pick,
    color_label: sample.label,
    quick_bin: sample.bin,
    burst_group_id: sample.scene,
    rating_source: sample.stars > 0 || sample.pick !== 0 ? "manual" : "",
    raw_scene_id: null,
    distill_rank: null,
    is_burst_hero: false,
    green_sharpness: 80 - i,
    overall_cull_score: 0.9 - i * 0.05,
    ear_min: 0.32,
    is_blink: false,
    faces: sample.faces.map((f) => ({ ...f })),
    sample_url: sampleImage(sample.stem, i % 2 ? "#1f2a30" : "#2c2420", i % 2 ? "#4d6b78" : "#7a5c49"),
    ...sample.extra,
  }));
}
