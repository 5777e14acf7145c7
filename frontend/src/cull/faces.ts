// What the cull screens say and draw about a detected face: its person label, the one-line
// tooltip of eye state and sharpness, the small eye/focus badge, the face that tells most about
// a photo, and the badges placed under each face on the stage.

import type { AppState } from "../core/state";
import { asNumber, asText, escapeHtml } from "../core/text";
import type { FaceRecord, Photo } from "../core/types";

export type Face = Partial<FaceRecord>;
type Lang = "vi" | "en";

const pick = (lang: Lang, en: string, vi: string) => (lang === "vi" ? vi : en);

/** An eye coordinate at or below this counts as unknown. */
export const UNKNOWN_EYE = 0.01;

export function num(value: unknown, fallback = 0): number {
  const n = asNumber(value);
  return Number.isFinite(n) ? n : fallback;
}

export function personLabel(label: unknown, face: Face | null | undefined, index: number, language: Lang): string {
  const text = asText(label).trim();
  if (language === "en") {
    const lower = text.toLowerCase();
    if (lower.includes("cô dâu")) return "Bride";
    if (lower.includes("chú rể")) return "Groom";
    if (lower.includes("chủ thể")) return "Main Subject";
    const numbered = /(người thân|khách|mặt)\s*#?\s*(\d+)?/iu.exec(text);
    if (numbered) return numbered[2] ? `Subject #${numbered[2]}` : "Subject";
    if (face?.is_main_bride) return "Main Subject";
    return text || `Face #${index + 1}`;
  }
  if (text) return text;
  return face?.is_main_bride ? "Chủ thể chính" : `Mặt #${index + 1}`;
}

const FOCUS_ISSUE_TEXT: Record<string, [string, string]> = {
  missed_focus: ["Missed Focus", "Trượt nét"],
  camera_shake: ["Camera Shake", "Rung tay"],
  soft: ["Soft", "Mờ nhoè"],
};

/** The photo's focus issue in words, or empty when it has none of the three. */
export function focusIssueText(issue: unknown, language: Lang): string {
  const entry = FOCUS_ISSUE_TEXT[asText(issue)];
  return entry ? pick(language, entry[0], entry[1]) : "";
}

function isClosed(face: Face): boolean {
  return face.status_color === "red" || Boolean(face.is_blink);
}

function eyesText(face: Face, language: Lang): string {
  if (face.status_color === "red") return pick(language, "Eyes Closed", "Nhắm mắt");
  if (face.is_kissing) return pick(language, "Kissing · Natural Eyes", "Đang hôn · Nhắm mắt tự nhiên");
  if (face.is_wedding_exempt) return language === "vi" ? face.exempt_reason || "Cười tít mắt tự nhiên" : "Smiling · Natural Squint";
  if (face.status_color === "yellow") return language === "vi" ? face.exempt_reason || "Mắt hơi nheo / nghiêng" : "Squint / Profile";
  if (num(face.smile_score) >= 0.65) return pick(language, "Eyes Open · Smiling", "Mắt mở · Cười tươi");
  return pick(language, "Eyes Open", "Mắt mở tốt");
}

function focusText(face: Face, language: Lang, focusIssue: unknown): string {
  const sharpness = num(face.focus_sharpness);
  if (!(sharpness > 0)) return pick(language, "Unmeasured", "Chưa đo nét");
  const n = Math.round(sharpness);
  if (sharpness < 72) {
    const issue = focusIssueText(focusIssue, language) || pick(language, "Soft", "Mờ");
    return `${issue} (${n} pt)`;
  }
  if (sharpness < 85) return pick(language, `Good (${n} pt)`, `Nét vừa (${n} pt)`);
  return pick(language, `Sharp (${n} pt)`, `Rất nét (${n} pt)`);
}

/** "{person} · {eyes} · {focus}", escaped for HTML. */
export function faceTooltip(face: Face, index: number, language: Lang, focusIssue?: unknown): string {
  const person = personLabel(face?.person_label, face, index, language);
  return escapeHtml(`${person} · ${eyesText(face ?? {}, language)} · ${focusText(face ?? {}, language, focusIssue)}`);
}

export function eyeColor(face: Face): string {
  if (isClosed(face)) return "#E42F2C";
  if (face.status_color === "yellow") return "#EFD915";
  return "#86CD12";
}

export function sharpnessColor(face: Face): string {
  const s = num(face.focus_sharpness);
  if (!(s > 0)) return "#6B6F75";
  if (s < 72) return "#E42F2C";
  if (s < 85) return "#EFD915";
  return "#29A30A";
}

/** A 20 × 14 pill with the eye coloured by its state and a line under it by sharpness. */
export function faceBadge(face: Face, scale = 1): string {
  const w = Math.round(20 * scale);
  const h = Math.round(14 * scale);
  return (
    `<svg class="tavo-face-badge" width="${w}" height="${h}" viewBox="0 0 20 14" aria-hidden="true">` +
    `<rect x="0" y="0" width="20" height="14" rx="7" fill="rgba(12,13,15,0.72)"/>` +
    `<path d="M4 6.5 Q10 1.5 16 6.5 Q10 11.5 4 6.5 Z" fill="${eyeColor(face)}"/>` +
    `<circle cx="10" cy="6.5" r="1.9" fill="#101114"/>` +
    `<path d="M5 11.4 Q10 13.2 15 11.4" fill="none" stroke="${sharpnessColor(face)}" stroke-width="1.4" stroke-linecap="round"/>` +
    `</svg>`
  );
}

function faceWeight(face: Face): number {
  if (isClosed(face)) return 30;
  if (face.status_color === "yellow") return 20;
  if (face.is_main_bride) return 10;
  return 5;
}

/** The face with the highest weight (closed eyes, then squint, then the main subject), the first on ties. */
export function mostTellingFace(photo: Photo | null | undefined): { face: Face; index: number } | null {
  const faces = Array.isArray(photo?.faces) ? photo.faces : [];
  let best: { face: Face; index: number } | null = null;
  let bestWeight = -1;
  faces.forEach((face, index) => {
    if (!face) return;
    const w = faceWeight(face);
    if (w > bestWeight) {
      best = { face, index };
      bestWeight = w;
    }
  });
  return best;
}

/** Where a face's badge sits on the photo, in percent: under the face, pulled towards the eyes. */
export function markerPosition(face: Face): { left: number; top: number } {
  const x = face.x_norm ?? 0.4;
  const w = face.w_norm ?? 0.1;
  const y = face.y_norm ?? 0.3;
  const h = face.h_norm ?? 0.14;
  const boxX = num(x, 0.4) + 0.5 * num(w, 0.1);
  const lx = num(face.left_eye_x);
  const rx = num(face.right_eye_x);
  const eyeX = lx > UNKNOWN_EYE && rx > UNKNOWN_EYE ? (lx + rx) / 2 : boxX;
  return {
    left: (0.65 * boxX + 0.35 * eyeX) * 100,
    top: Math.min(95, (num(y, 0.3) + 1.04 * num(h, 0.14)) * 100),
  };
}

/** The badges under the faces of the active photo, for `cull-face-box-layer`. */
export function renderFaceMarkers(state: AppState, photo: Photo | null | undefined, shownPhotos: Photo[]): string {
  if (state.activeWorkspace !== "cull") return "";
  if (state.cullViewMode !== "scenes" && state.cullViewMode !== "loupe") return "";
  if (state.showFaceBoxes === false || !photo || shownPhotos.length === 0) return "";
  const faces = Array.isArray(photo.faces) ? photo.faces : [];
  return faces
    .map((face, index) => {
      if (!face) return "";
      const at = markerPosition(face);
      const tip = faceTooltip(face, index, state.uiLang, photo.focus_issue);
      return (
        `<button type="button" class="tavo-cull-oncanvas-marker" data-face-idx="${index}" data-tooltip="${tip}" aria-label="${tip}"` +
        ` style="left:${at.left.toFixed(2)}%;top:${at.top.toFixed(2)}%">${faceBadge(face, 1.3)}</button>`
      );
    })
    .join("");
}
