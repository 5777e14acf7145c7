// @vitest-environment node
// The spray can's plan: how many picks a target gives, how they spread over the moments of a
// shoot, and which photos it never touches.

import { describe, expect, it } from "vitest";
import { planSprayCan, sprayCanTarget } from "../../src/cull/sprayCan";
import type { Photo } from "../../src/core/types";

const T0 = 1_700_000_000_000;
let seq = 0;
function shot(extra: Partial<Photo> = {}): Photo {
  seq++;
  return {
    id: `s${seq}`,
    file_name: `s${seq}.JPG`,
    stars: 0,
    pick_flag: 0,
    overall_cull_score: 0.5,
    green_sharpness: 0.5,
    capture_timestamp_ms: T0 + seq * 1000,
    ...extra,
  } as Photo;
}
// n photos one second apart from a start time, scores falling so the order is known.
const run = (n: number, start: number, extra: Partial<Photo> = {}) =>
  Array.from({ length: n }, (_, i) => shot({ capture_timestamp_ms: start + i * 1000, overall_cull_score: 0.9 - i * 0.001, ...extra }));
const picksIn = (plan: ReturnType<typeof planSprayCan>, photos: Photo[]) => photos.filter((p) => plan.changes.get(p.id)?.pick_flag === 1).length;

describe("the spray-can plan", () => {
  it.each([
    ["normal", 30],
    ["strict", 26],
    ["lenient", 35],
    ["unknown", 30],
  ])("picks the share of 100 eligible photos that %s strictness gives (%i)", (strictness, picks) => {
    const photos = run(100, T0);
    const plan = planSprayCan(photos, { targetPct: 30, strictness });
    expect(plan.picks).toBe(picks);
    expect(plan.measured).toBe(100);
    expect(plan.changes.size).toBe(100);
  });

  it("spreads the picks over moments in proportion to their sizes", () => {
    const early = run(90, T0);
    const late = run(10, T0 + 3_600_000);
    const plan = planSprayCan([...late, ...early], { targetPct: 30 });
    expect(picksIn(plan, early)).toBe(27);
    expect(picksIn(plan, late)).toBe(3);
  });

  it("takes no automatic pick from a moment whose share hand picks already cover", () => {
    const early = run(10, T0);
    const handPicks = run(3, T0 + 3_600_000, { rating_source: "manual", pick_flag: 1 });
    const lateAuto = run(7, T0 + 3_600_000 + 3000, { overall_cull_score: 0.99 });
    const plan = planSprayCan([...early, ...handPicks, ...lateAuto], { targetPct: 30 });
    // 20 eligible → 6 picks; 3 hand picks leave 3 automatic ones, all from the first moment
    // although the late photos score higher.
    expect(plan.picks).toBe(3);
    expect(picksIn(plan, lateAuto)).toBe(0);
    expect(picksIn(plan, early)).toBe(3);
    for (const p of handPicks) expect(plan.changes.has(p.id)).toBe(false);
    expect(plan.manualKept).toBe(3);
  });

  it("rejects a blinking photo with one star even when it scores best, and never picks it", () => {
    const photos = run(10, T0);
    const blink = shot({ overall_cull_score: 0.99, is_blink: true });
    const plan = planSprayCan([blink, ...photos], { targetPct: 30 });
    expect(plan.changes.get(blink.id)).toEqual({ stars: 1, pick_flag: -1 });
  });

  it("gives five stars to the first half of the picks, four to the rest, and 3/2 stars to the others", () => {
    const photos = run(24, T0, {});
    const plan = planSprayCan(photos, { targetPct: 30 }); // 7 picks
    const stars = photos.map((p) => plan.changes.get(p.id)!);
    expect(stars.slice(0, 7).map((c) => c.stars)).toEqual([5, 5, 5, 4, 4, 4, 4]);
    expect(stars.slice(0, 7).every((c) => c.pick_flag === 1)).toBe(true);
    // 17 not chosen: the first 9 get 3 stars, the last 8 get 2, none flagged.
    expect(stars.slice(7).map((c) => c.stars)).toEqual([...Array(9).fill(3), ...Array(8).fill(2)]);
    expect(stars.slice(7).every((c) => c.pick_flag === 0)).toBe(true);
    const single = planSprayCan(run(3, T0), { targetPct: 5 });
    expect([...single.changes.values()].filter((c) => c.pick_flag === 1)).toEqual([{ stars: 5, pick_flag: 1 }]);
  });

  it("puts a scene hero at or above the median ahead of better-scoring photos, but not one below it", () => {
    const photos = run(10, T0);
    const hero = photos[4];
    hero!.is_burst_hero = true;
    const weakHero = photos[9];
    weakHero!.is_burst_hero = true;
    const plan = planSprayCan(photos, { targetPct: 10 }); // one pick
    expect(plan.changes.get(hero!.id)).toEqual({ stars: 5, pick_flag: 1 });
    expect(plan.changes.get(weakHero!.id)?.pick_flag).toBe(0);
  });

  it("makes one moment of the untimed photos, after the timed ones", () => {
    const timed = run(5, T0);
    const untimed = run(5, 0).map((p) => ({ ...p, capture_timestamp_ms: undefined }));
    const plan = planSprayCan([...untimed, ...timed], { targetPct: 20 }); // 2 picks, one per moment
    expect(picksIn(plan, timed)).toBe(1);
    expect(picksIn(plan, untimed)).toBe(1);
  });

  it("leaves unmeasured and hand-rated photos alone and fails when nothing is measured", () => {
    const unmeasured = shot({ overall_cull_score: 0.8, green_sharpness: 0 });
    const manual = shot({ rating_source: "manual", stars: 2 });
    const plan = planSprayCan([unmeasured, manual, ...run(4, T0)], { targetPct: 50 });
    expect(plan.changes.has(unmeasured.id)).toBe(false);
    expect(plan.changes.has(manual.id)).toBe(false);
    expect(() => planSprayCan([unmeasured, manual])).toThrow("no-measured-photos");
    expect(() => planSprayCan([])).toThrow("no-measured-photos");
  });

  it.each([
    [30, 30],
    [5, 5],
    [80, 80],
    [42.4, 42],
    [4, 30],
    [85, 30],
    [Number.NaN, 30],
  ])("shows a stored target of %s as %s", (stored, shown) => {
    expect(sprayCanTarget({ sprayCanTargetPct: stored })).toBe(shown);
  });
});
