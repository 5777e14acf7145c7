// The right-hand panel of the cull workspace: a close-up of every face of the active photo with
// its eye state and sharpness, sharing one zoom level and panned one by one, and the tab that
// holds the metadata editor. A click on a close-up zooms the main photo onto that face.

import { thumbRotation } from "./cards";
import { faceBadge, faceTooltip, focusIssueText, num, personLabel, UNKNOWN_EYE, type Face } from "./faces";
import type { AppState } from "../core/state";
import { asText, escapeHtml, fill } from "../core/text";
import type { Photo } from "../core/types";

type Lang = "vi" | "en";
const pick = (lang: Lang, en: string, vi: string) => (lang === "vi" ? vi : en);

export const CLOSEUP_ZOOM_DEFAULT = 2.2;
export const CLOSEUP_ZOOM_MIN = 1;
export const CLOSEUP_ZOOM_MAX = 5;
export const CLOSEUP_WHEEL_STEP = 0.18;
export const CLOSEUP_BUTTON_STEP = 0.3;
const MAX_BASE_SCALE = 14.5;

export function clampCloseupZoom(zoom: number): number {
  const rounded = Math.round(zoom * 100) / 100;
  return Math.min(CLOSEUP_ZOOM_MAX, Math.max(CLOSEUP_ZOOM_MIN, rounded));
}

/** The metadata editor of the second tab; the panel works without one. */
export interface MetadataEditor {
  render(state: AppState, photo: Photo, targetCount: number): string;
  bind?(host: HTMLElement, state: AppState, photo: Photo): void;
  saveState?(host: HTMLElement): unknown;
  restoreState?(host: HTMLElement, saved: unknown): void;
}

export interface CloseupGeometry {
  cx: number;
  cy: number;
  faceWidth: number;
  baseScale: number;
}

const round2 = (n: number) => Math.round(n * 100) / 100;
const clampPct = (n: number) => round2(Math.min(96, Math.max(4, n)));

/** Where a close-up is centred (percent of the photo) and how far it is enlarged at zoom 2.2. */
export function closeupGeometry(face: Face, faceCount: number, hasCrop: boolean): CloseupGeometry {
  const lx = num(face.left_eye_x);
  const ly = num(face.left_eye_y);
  const rx = num(face.right_eye_x);
  const ry = num(face.right_eye_y);
  const x = num(face.x_norm ?? 0.44, 0.44);
  const w = num(face.w_norm ?? 0.12, 0.12);
  const y = num(face.y_norm ?? 0.28, 0.28);
  const h = num(face.h_norm ?? 0.16, 0.16);
  const boxY = y + 0.42 * h;
  let cx: number;
  let cy: number;
  if (lx > UNKNOWN_EYE && rx > UNKNOWN_EYE) {
    cx = (lx + rx) / 2;
    cy = ly > UNKNOWN_EYE && ry > UNKNOWN_EYE ? (ly + ry) / 2 : boxY;
  } else if (lx > UNKNOWN_EYE || rx > UNKNOWN_EYE) {
    const [ex, ey] = lx > UNKNOWN_EYE ? [lx, ly] : [rx, ry];
    cx = ex;
    cy = ey > UNKNOWN_EYE ? ey : boxY;
  } else {
    cx = x + 0.5 * w;
    cy = boxY;
  }
  const faceWidth = Math.max(0.024, num(face.w_norm ?? 0.08, 0.08) || 0.08);
  const share = faceCount <= 1 ? 0.44 : faceCount === 2 ? 0.4 : 0.36;
  const baseScale = hasCrop ? 1 : Math.min(MAX_BASE_SCALE, Math.max(2, share / faceWidth));
  return { cx: clampPct(cx * 100), cy: clampPct(cy * 100), faceWidth, baseScale };
}

/**
 * Whether a photo's faces are known: the folder's analysis or the engine has looked at it.
 * Until then a photo without faces is one not yet analysed, not one without faces.
 */
export function isAnalysed(photo: Photo): boolean {
  if (photo._analysed) return true;
  if (photo.focus_score !== null && photo.focus_score !== undefined) return true;
  if (photo.distill_rank !== null && photo.distill_rank !== undefined) return true;
  return photo.raw_scene_id !== null && photo.raw_scene_id !== undefined && photo.raw_scene_id !== "";
}

export function shownScale(baseScale: number, zoom: number): number {
  return Math.max(1, (baseScale * zoom) / CLOSEUP_ZOOM_DEFAULT);
}

function eyeState(face: Face, lang: Lang): { text: string; cls: string } {
  if (face.status_color === "red" || face.is_blink) return { text: pick(lang, "Blink", "Nhắm mắt"), cls: "is-closed" };
  if (face.is_kissing) return { text: pick(lang, "Kissing", "Đang hôn"), cls: "is-warn" };
  if (face.is_wedding_exempt) return { text: pick(lang, "Smile", "Cười tít"), cls: "is-warn" };
  if (face.status_color === "yellow") return { text: pick(lang, "Profile", "Nghiêng"), cls: "is-warn" };
  return { text: pick(lang, "Open", "Mắt mở"), cls: "is-open" };
}

/** "{score}/10", else "{n} pt", else "—", with the focus issue when the face is soft. */
export function sharpnessPill(face: Face, focusIssue: unknown, lang: Lang): string {
  const score = num(face.user_facing_focus_score);
  const sharp = num(face.focus_sharpness);
  let text = score > 0 ? `${Math.round(score)}/10` : sharp > 0 ? `${Math.round(sharp)} pt` : "—";
  const issue = focusIssueText(focusIssue, lang);
  if (sharp > 0 && sharp < 72 && issue) text += ` · ${issue}`;
  return text;
}

function photoAspect(photo: Photo): number {
  const w = num(photo.width);
  const h = num(photo.height);
  return w > 0 && h > 0 ? w / h : 2 / 3;
}

/** The preview, turned inside a frame of the photo's proportions, for turned previews. */
function turnedFrame(url: string, photo: Photo, rotation: number, scale: number, cx: number, cy: number, pan: [number, number]): string {
  const aspect = photoAspect(photo);
  const sideways = rotation === 6 || rotation === 8;
  const inner = sideways
    ? `width:${round2((1 / aspect) * 100)}%;height:${round2(aspect * 100)}%`
    : "width:100%;height:100%";
  return (
    `<div class="tavo-cull-closeup-frame tavo-cull-closeup-img" style="width:${round2(scale * 100)}%;aspect-ratio:${round2(aspect * 1000) / 1000};transform:${closeupTransform(pan, cx, cy)}">` +
    `<img class="tavo-cull-closeup-turned is-rot-${rotation}" src="${escapeHtml(url)}" alt="" draggable="false" style="${inner}"></div>`
  );
}

function closeupTransform(pan: [number, number], cx: number, cy: number): string {
  return `translate(${pan[0]}px, ${pan[1]}px) translate(-${cx}%, -${cy}%)`;
}

function cropTransform(pan: [number, number], zoom: number): string {
  return `translate(${pan[0]}px, ${pan[1]}px) scale(${round2(Math.max(1, zoom / CLOSEUP_ZOOM_DEFAULT) * 1000) / 1000})`;
}

function closeupBox(photo: Photo, face: Face, index: number, count: number, state: AppState, previewUrl: string): string {
  const lang = state.uiLang;
  const crop = asText(face.face_crop_url);
  const g = closeupGeometry(face, count, Boolean(crop));
  const zoom = state.closeupZoom;
  const rotation = thumbRotation(photo);
  const focused = state.canvasZoom > 1.05 && state.focusedFaceIdx === index;
  const status = asText(face.status_color) || "green";
  const tip = faceTooltip(face, index, lang, photo.focus_issue);
  let image: string;
  if (crop) {
    image = `<img class="tavo-cull-closeup-crop" src="${escapeHtml(crop)}" alt="" draggable="false" data-fallback="${escapeHtml(previewUrl)}" style="transform:${cropTransform([0, 0], zoom)}">`;
  } else if (rotation !== 1) {
    image = turnedFrame(previewUrl, photo, rotation, shownScale(g.baseScale, zoom), g.cx, g.cy, [0, 0]);
  } else {
    image = `<img class="tavo-cull-closeup-img" src="${escapeHtml(previewUrl)}" alt="" draggable="false" style="width:${round2(shownScale(g.baseScale, zoom) * 100)}%;transform:${closeupTransform([0, 0], g.cx, g.cy)}">`;
  }
  const eyes = eyeState(face, lang);
  const person = escapeHtml(personLabel(face.person_label, face, index, lang));
  return (
    `<div class="tavo-cull-closeup-box is-status-${escapeHtml(status)}${focused ? " is-focused-face" : ""}" data-focus-face="${index}" data-tooltip="${tip}"` +
    ` data-pan-x="0" data-pan-y="0" data-cx="${g.cx}" data-cy="${g.cy}" data-base-scale="${round2(g.baseScale)}" data-face-w="${g.faceWidth}"` +
    ` data-rot="${rotation}" data-photo-w="${num(photo.width)}" data-photo-h="${num(photo.height)}"${crop ? ` data-direct-crop="1"` : ""}>` +
    image +
    `<span class="tavo-cull-closeup-subject ${eyes.cls}">#${index + 1} ${person} · ${escapeHtml(eyes.text)}</span>` +
    `<span class="tavo-cull-closeup-sharp">${escapeHtml(sharpnessPill(face, photo.focus_issue, lang))}</span>` +
    `<span class="tavo-cull-closeup-badge">${faceBadge(face, count >= 3 ? 1.2 : 1.4)}</span>` +
    `</div>`
  );
}

export interface InspectorContext {
  previewUrl(photo: Photo): string;
  editor?: MetadataEditor | null;
}

export function renderInspector(state: AppState, photo: Photo | null | undefined, ctx: InspectorContext): string {
  const lang = state.uiLang;
  const faces = Array.isArray(photo?.faces) ? photo.faces.filter(Boolean) : [];
  const tab = state.cullRightTab === "exif" ? "exif" : "closeups";
  const count = faces.length;
  const head =
    `<div class="tavo-inspector-tabs">` +
    `<button type="button" class="tavo-inspector-tab${tab === "closeups" ? " is-active" : ""}" data-cull-right-tab="closeups" data-tooltip="${escapeHtml(
      fill(pick(lang, "Face close-ups ({n})", "Cận cảnh khuôn mặt ({n})"), { n: count }),
    )}">☺${count > 0 ? `<span class="tavo-inspector-tab-badge">${count}</span>` : ""}</button>` +
    `<button type="button" class="tavo-inspector-tab${tab === "exif" ? " is-active" : ""}" data-cull-right-tab="exif" data-tooltip="${escapeHtml(
      pick(lang, "Camera metadata (EXIF)", "Thông số máy ảnh (EXIF)"),
    )}">EXIF</button></div>`;
  if (tab === "exif") {
    const target = Math.max(1, state.selectedPhotoIds.length);
    const body = photo && ctx.editor ? ctx.editor.render(state, photo, target) : "";
    return `${head}<div class="tavo-inspector-exif" id="cull-exif-editor-host" data-target-count="${target}">${body}</div>`;
  }
  const zoom = state.closeupZoom;
  const bar =
    `<div class="tavo-closeup-zoom-bar"><span>${escapeHtml(pick(lang, "Zoom", "Phóng to"))}</span>` +
    `<button type="button" id="btn-closeup-zoom-out">−</button>` +
    `<span id="closeup-zoom-readout">${Math.round(zoom * 100)}%</span>` +
    `<button type="button" id="btn-closeup-zoom-in">+</button></div>`;
  const preview = photo ? ctx.previewUrl(photo) : "";
  let body: string;
  if (!photo || !preview) {
    body = `<div class="tavo-cull-closeup-box is-empty">${escapeHtml(pick(lang, "No photo selected", "Chưa chọn ảnh"))}</div>`;
  } else if (count === 0) {
    const rotation = thumbRotation(photo);
    const scale = shownScale(2, zoom);
    const image =
      rotation !== 1
        ? turnedFrame(preview, photo, rotation, scale, 50, 42, [0, 0])
        : `<img class="tavo-cull-closeup-img" src="${escapeHtml(preview)}" alt="" draggable="false" style="width:${round2(scale * 100)}%;transform:${closeupTransform([0, 0], 50, 42)}">`;
    body =
      `<div class="tavo-cull-closeup-grid is-single-face"><div class="tavo-cull-closeup-box is-center-crop" data-pan-x="0" data-pan-y="0" data-cx="50" data-cy="42" data-base-scale="2" data-rot="${rotation}"` +
      ` data-photo-w="${num(photo.width)}" data-photo-h="${num(photo.height)}">${image}` +
      `<span class="tavo-cull-closeup-subject">${escapeHtml(
        isAnalysed(photo)
          ? pick(lang, "No faces detected · Center crop", "Không phát hiện mặt · Cận cảnh tâm ảnh")
          : pick(lang, "Not analysed yet · Center crop", "Chưa phân tích · Cận cảnh tâm ảnh"),
      )}</span></div></div>`;
  } else {
    const cls = count === 1 ? "is-single-face" : count <= 4 ? "is-stack-faces" : "is-many-faces";
    body = `<div class="tavo-cull-closeup-grid ${cls}">${faces.map((f, i) => closeupBox(photo, f, i, count, state, preview)).join("")}</div>`;
  }
  return `${head}${bar}<div id="cull-focus-closeups-wheel" class="tavo-closeups-body" data-zoom="${zoom.toFixed(2)}">${body}</div>`;
}

function boxPan(box: HTMLElement): [number, number] {
  return [num(box.dataset.panX), num(box.dataset.panY)];
}

/** Applies the shared zoom to every close-up, keeping each box's own pan. */
export function applyCloseupZoom(host: ParentNode, zoom: number): void {
  const readout = host.querySelector("#closeup-zoom-readout");
  if (readout) readout.textContent = `${Math.round(zoom * 100)}%`;
  const body = host.querySelector<HTMLElement>("#cull-focus-closeups-wheel");
  if (body) body.dataset.zoom = zoom.toFixed(2);
  for (const box of Array.from(host.querySelectorAll<HTMLElement>(".tavo-cull-closeup-box"))) {
    const pan = boxPan(box);
    if (box.dataset.directCrop === "1") {
      const img = box.querySelector<HTMLElement>(".tavo-cull-closeup-crop");
      if (img) img.style.transform = cropTransform(pan, zoom);
      continue;
    }
    const img = box.querySelector<HTMLElement>(".tavo-cull-closeup-img");
    if (!img) continue;
    const base = num(box.dataset.baseScale, 2);
    img.style.width = `${round2(shownScale(base, zoom) * 100)}%`;
    img.style.transform = closeupTransform(pan, num(box.dataset.cx, 50), num(box.dataset.cy, 42));
  }
}

/** Turns a box whose engine crop failed into a crop of the photo preview. */
export function fallBackToPreview(box: HTMLElement, img: HTMLImageElement, photo: Photo | null | undefined, zoom: number): void {
  const url = img.dataset.fallback ?? "";
  if (box.dataset.directCrop !== "1" || !url) return;
  const width = Math.max(0.024, num(box.dataset.faceW, 0.1) || 0.1);
  const base = Math.min(MAX_BASE_SCALE, Math.max(2, 0.4 / width));
  const cx = num(box.dataset.cx, 50);
  const cy = num(box.dataset.cy, 42);
  const pan = boxPan(box);
  const rotation = num(box.dataset.rot, 1);
  delete box.dataset.directCrop;
  box.dataset.baseScale = String(round2(base));
  if ((rotation === 3 || rotation === 6 || rotation === 8) && photo) {
    const holder = box.ownerDocument.createElement("template");
    holder.innerHTML = turnedFrame(url, photo, rotation, shownScale(base, zoom), cx, cy, pan);
    img.replaceWith(holder.content);
    return;
  }
  img.className = "tavo-cull-closeup-img";
  img.removeAttribute("data-fallback");
  img.style.width = `${round2(shownScale(base, zoom) * 100)}%`;
  img.style.transform = closeupTransform(pan, cx, cy);
  img.src = url;
}

export interface CloseupBindings {
  onFocusFaceOnMainCanvas?(index: number): void;
  /** The photo whose faces are shown (for the crop fallback of turned photos). */
  photo?: Photo | null;
}

/** Wheel zoom over the body, drag to pan one box, click to focus the face on the stage,
 * double click to reset. The shared zoom lives in `state.closeupZoom`. */
export function bindCloseups(host: HTMLElement, state: AppState, bindings: CloseupBindings = {}): void {
  const body = host.querySelector<HTMLElement>("#cull-focus-closeups-wheel");
  if (!body) return;
  const setZoom = (zoom: number) => {
    state.closeupZoom = clampCloseupZoom(zoom);
    applyCloseupZoom(host, state.closeupZoom);
  };
  body.addEventListener(
    "wheel",
    (event) => {
      event.preventDefault();
      setZoom(state.closeupZoom + (event.deltaY < 0 ? CLOSEUP_WHEEL_STEP : -CLOSEUP_WHEEL_STEP));
    },
    { passive: false },
  );
  for (const img of Array.from(body.querySelectorAll<HTMLImageElement>("img.tavo-cull-closeup-crop"))) {
    let failed = false;
    img.addEventListener("error", () => {
      if (failed) return;
      failed = true;
      const box = img.closest<HTMLElement>(".tavo-cull-closeup-box");
      if (box) fallBackToPreview(box, img, bindings.photo, state.closeupZoom);
    });
  }
  for (const box of Array.from(body.querySelectorAll<HTMLElement>(".tavo-cull-closeup-box[data-focus-face]"))) {
    let drag: { id: number; x: number; y: number; panX: number; panY: number; moved: boolean } | null = null;
    box.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      const [panX, panY] = boxPan(box);
      drag = { id: event.pointerId, x: event.clientX, y: event.clientY, panX, panY, moved: false };
      try {
        box.setPointerCapture?.(event.pointerId);
      } catch {
        // Capture is a convenience; the drag works without it while the pointer stays inside.
      }
    });
    box.addEventListener("pointermove", (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      if (!drag.moved && Math.abs(dx) <= 3 && Math.abs(dy) <= 3) return;
      drag.moved = true;
      box.dataset.panX = String(Math.round(drag.panX + dx));
      box.dataset.panY = String(Math.round(drag.panY + dy));
      applyCloseupZoom(host, state.closeupZoom);
    });
    const end = (event: PointerEvent, cancelled: boolean) => {
      if (!drag || event.pointerId !== drag.id) return;
      const wasDrag = drag.moved;
      drag = null;
      try {
        box.releasePointerCapture?.(event.pointerId);
      } catch {
        // Already released.
      }
      if (!cancelled && !wasDrag) bindings.onFocusFaceOnMainCanvas?.(num(box.dataset.focusFace));
    };
    box.addEventListener("pointerup", (event) => end(event, false));
    box.addEventListener("pointercancel", (event) => end(event, true));
    box.addEventListener("dblclick", (event) => {
      event.preventDefault();
      box.dataset.panX = "0";
      box.dataset.panY = "0";
      setZoom(CLOSEUP_ZOOM_DEFAULT);
    });
  }
}

/** Each box's pan by face index, to put back after a redraw of the same photo. */
export function rememberCloseupPans(host: ParentNode): Map<number, [number, number]> {
  const pans = new Map<number, [number, number]>();
  for (const box of Array.from(host.querySelectorAll<HTMLElement>(".tavo-cull-closeup-box[data-focus-face]"))) {
    pans.set(num(box.dataset.focusFace), boxPan(box));
  }
  return pans;
}

export function restoreCloseupPans(host: ParentNode, pans: Map<number, [number, number]>): void {
  for (const box of Array.from(host.querySelectorAll<HTMLElement>(".tavo-cull-closeup-box[data-focus-face]"))) {
    const pan = pans.get(num(box.dataset.focusFace));
    if (!pan) continue;
    box.dataset.panX = String(pan[0]);
    box.dataset.panY = String(pan[1]);
  }
}
