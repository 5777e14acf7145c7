// The spray can: rates every photo in view in one go toward a share of picks, from the
// analysis scores, spreading the picks over every moment of the shoot and leaving photos rated
// by hand alone. The plan is pure; applying it is one undoable rating batch.

import type { AppState, ChangeListener } from "../core/state";
import { batchSnapshotLabel } from "../core/madeTexts";
import { escapeHtml, fill } from "../core/text";
import type { Photo } from "../core/types";
import { onePerPair, rawJpegPartners } from "../core/vocabulary";
import { validSprayCanTarget } from "../core/storage";
import type { ChangeOf, RatingChange } from "./ratings";

export const SPRAY_CAN_MOMENT_GAP_MS = 300000;
export const NO_MEASURED_PHOTOS = "no-measured-photos";

export const SPRAY_STRICTNESS = [
  { id: "strict", en: "Strict", vi: "Chặt", factor: 0.85 },
  { id: "normal", en: "Normal", vi: "Vừa", factor: 1 },
  { id: "lenient", en: "Lenient", vi: "Thoáng", factor: 1.15 },
] as const;

export interface SprayCanPlan {
  changes: Map<string, { stars: number; pick_flag: number }>;
  picks: number;
  manualKept: number;
  measured: number;
}

export interface SprayCanOptions {
  targetPct?: number;
  strictness?: string;
  gapMs?: number;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const handRated = (p: Photo) => p.rating_source === "manual";
const measured = (p: Photo) => num(p.overall_cull_score) > 0 && num(p.green_sharpness) > 0;
const blinks = (p: Photo) => Boolean(p.is_blink);

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  const upper = sorted[mid] ?? 0;
  return sorted.length % 2 ? upper : ((sorted[mid - 1] ?? upper) + upper) / 2;
}

/** The plan for these photos; throws "no-measured-photos" when no photo can be rated by it. */
export function planSprayCan(photos: Photo[], options: SprayCanOptions = {}): SprayCanPlan {
  const gapMs = options.gapMs ?? SPRAY_CAN_MOMENT_GAP_MS;
  const auto = photos.filter((p) => measured(p) && !handRated(p));
  if (auto.length === 0) throw new Error(NO_MEASURED_PHOTOS);
  const eligible = photos.filter((p) => handRated(p) || measured(p));
  const pct = typeof options.targetPct === "number" && Number.isFinite(options.targetPct) ? options.targetPct : 30;
  const share = Math.min(100, Math.max(5, pct)) / 100;
  const factor = SPRAY_STRICTNESS.find((s) => s.id === options.strictness)?.factor ?? 1;
  const target = Math.max(1, Math.min(eligible.length, Math.round(eligible.length * share * factor)));
  const handPicks = eligible.filter((p) => handRated(p) && num(p.pick_flag) === 1).length;
  const wanted = Math.max(0, target - handPicks);

  const mid = median(auto.map((p) => num(p.overall_cull_score)));
  const hero = (p: Photo) => (p.is_burst_hero && num(p.overall_cull_score) >= mid ? 1 : 0);
  const byRank = (a: Photo, b: Photo) =>
    hero(b) - hero(a) || Number(blinks(a)) - Number(blinks(b)) || num(b.overall_cull_score) - num(a.overall_cull_score);

  // Moments: runs of timed photos without a gap of gapMs or more, then the untimed ones.
  const timed = eligible.filter((p) => num(p.capture_timestamp_ms) > 0);
  timed.sort((a, b) => num(a.capture_timestamp_ms) - num(b.capture_timestamp_ms));
  const moments: Photo[][] = [];
  let moment: Photo[] = [];
  let prev: number | null = null;
  for (const p of timed) {
    const t = num(p.capture_timestamp_ms);
    if (prev === null || t - prev >= gapMs) moments.push((moment = []));
    moment.push(p);
    prev = t;
  }
  const untimed = eligible.filter((p) => num(p.capture_timestamp_ms) <= 0);
  if (untimed.length) moments.push(untimed);

  // Share of the target per moment by largest remainder, ties to the earlier moment.
  const exact = moments.map((m) => (target * m.length) / eligible.length);
  const shares = exact.map(Math.floor);
  let left = target - shares.reduce((a, b) => a + b, 0);
  const order = exact.map((v, i) => ({ i, frac: v - Math.floor(v) })).sort((a, b) => b.frac - a.frac || a.i - b.i);
  for (const { i } of order) {
    if (left <= 0) break;
    shares[i] = (shares[i] ?? 0) + 1;
    left--;
  }

  const chosen = new Set<string>();
  moments.forEach((m, i) => {
    const ranked = m.filter((p) => measured(p) && !handRated(p) && !blinks(p)).sort(byRank);
    const hand = m.filter((p) => handRated(p) && num(p.pick_flag) === 1).length;
    const take = Math.min(ranked.length, Math.max(0, (shares[i] ?? 0) - hand));
    for (const p of ranked.slice(0, take)) chosen.add(p.id);
  });
  const pool = auto.filter((p) => !blinks(p)).sort(byRank);
  for (const p of [...pool].reverse()) {
    if (chosen.size <= wanted) break;
    chosen.delete(p.id);
  }
  for (const p of pool) {
    if (chosen.size >= wanted) break;
    chosen.add(p.id);
  }

  const changes = new Map<string, { stars: number; pick_flag: number }>();
  const picked = pool.filter((p) => chosen.has(p.id));
  const rest = pool.filter((p) => !chosen.has(p.id));
  const fives = picked.length ? Math.max(1, Math.floor(picked.length / 2)) : 0;
  picked.forEach((p, k) => changes.set(p.id, { stars: k < fives ? 5 : 4, pick_flag: 1 }));
  const threes = Math.ceil(rest.length / 2);
  rest.forEach((p, k) => changes.set(p.id, { stars: k < threes ? 3 : 2, pick_flag: 0 }));
  for (const p of auto) if (blinks(p)) changes.set(p.id, { stars: 1, pick_flag: -1 });
  return { changes, picks: picked.length, manualKept: photos.filter(handRated).length, measured: auto.length };
}

/** The pick target to show and store: a whole number 5-80, else 30. */
export function sprayCanTarget(state: Pick<AppState, "sprayCanTargetPct">): number {
  return validSprayCanTarget(state.sprayCanTargetPct);
}

/** The spray-can panel of the toolbar. */
export function renderSprayCanMenu(state: AppState, photosInView: Photo[], language: string): string {
  const t = (en: string, vi: string) => (language === "en" ? en : vi);
  const n = photosInView.length;
  const m = photosInView.filter(handRated).length;
  const target = sprayCanTarget(state);
  const strictness = SPRAY_STRICTNESS.some((s) => s.id === state.sprayCanStrictness) ? state.sprayCanStrictness : "normal";
  const hint = fill(
    t(
      "Rates the {n} photos in view from their sharpness and eye scores, spreading the picks over every moment. {m} hand-rated photos stay as they are. One Ctrl+Z undoes it all.",
      "Tự chấm sao và cờ cho {n} ảnh đang hiển thị theo điểm nét và mắt, rải đều lượt chọn qua mọi khoảnh khắc. {m} ảnh đã chấm tay được giữ nguyên. Một lần Ctrl+Z hoàn tác toàn bộ.",
    ),
    { n, m },
  );
  const pct = ((target - 5) / 75) * 100;
  let html = `<div class="ps-dd-section-title">Spray Can</div><div class="ps-dd-hint">${escapeHtml(hint)}</div>`;
  html += `<label class="ps-spray-target">${escapeHtml(t("Pick target", "Mục tiêu chọn"))}`;
  html += `<input type="range" id="spray-can-target" min="5" max="80" step="5" value="${target}" style="--pct:${pct}%">`;
  html += `<span id="spray-can-target-val">${target}%</span></label><div class="ps-spray-strictness">`;
  for (const s of SPRAY_STRICTNESS) {
    html += `<button type="button" data-spray-strictness="${s.id}" class="${s.id === strictness ? "is-active" : ""}">${escapeHtml(t(s.en, s.vi))}</button>`;
  }
  html += `</div><button type="button" class="ps-spray-apply" data-spray-can-apply${n === 0 ? " disabled" : ""}>${escapeHtml(
    t("Apply to photos in view", "Áp dụng cho ảnh đang hiển thị"),
  )}</button>`;
  return html;
}

export interface SprayCanDeps {
  state: AppState;
  filteredPhotos(): Photo[];
  shownPhotosAreLoaded(): boolean;
  rateEachPhoto(photos: Photo[], changeOf: ChangeOf, source: string, snapshotLabel: string): { photos: Photo[]; saved: Promise<string[]> };
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  showToast(text: string): void;
}

/** The apply button: plans over the photos in view and applies the plan as one undo step. */
export function createSprayCan(deps: SprayCanDeps) {
  const { state } = deps;
  const t = (en: string, vi: string) => (state.uiLang === "en" ? en : vi);

  async function applySprayCan(): Promise<void> {
    if (!deps.shownPhotosAreLoaded()) return;
    const photos = onePerPair(deps.filteredPhotos(), rawJpegPartners(state.photos));
    let plan: SprayCanPlan;
    try {
      plan = planSprayCan(photos, { targetPct: state.sprayCanTargetPct, strictness: state.sprayCanStrictness });
    } catch {
      deps.showToast(
        t(
          "No photo in view has a sharpness and eye score yet. Wait for the analysis to finish.",
          "Chưa có ảnh nào đang hiển thị được chấm điểm nét và mắt. Hãy đợi phân tích xong.",
        ),
      );
      return;
    }
    const label = batchSnapshotLabel("sprayCan", plan.changes.size, state.uiLang);
    const changeOf: ChangeOf = (p): RatingChange | undefined => plan.changes.get(p.id);
    const result = deps.rateEachPhoto(photos, changeOf, "auto", label);
    state.openFilterMenu = null;
    deps.changed("photos", "filterVersion", "openFilterMenu");
    const changed = result.photos.length;
    if (changed > 0) {
      deps.showToast(
        fill(
          t(
            "Spray Can: {picks} picks, {changed} photos rated, {manualKept} hand-rated photos kept (Ctrl+Z to undo)",
            "Spray Can: chọn {picks} ảnh, chấm {changed} ảnh, giữ nguyên {manualKept} ảnh đã chấm tay (Ctrl+Z để hoàn tác)",
          ),
          { picks: plan.picks, changed, manualKept: plan.manualKept },
        ),
      );
    } else {
      deps.showToast(t("Spray Can: the ratings already match the target", "Spray Can: đánh giá đã đúng mục tiêu, không có gì thay đổi"));
    }
    const saved = await result.saved;
    // A save that failed put the photo's earlier rating back.
    if (saved.length < changed) deps.changed("photos", "filterVersion");
  }

  return { applySprayCan };
}
