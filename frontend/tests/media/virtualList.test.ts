import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createVirtualList, type VirtualListOptions } from "../../src/media/virtualList";

let frames: FrameRequestCallback[] = [];

beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (fn: FrameRequestCallback) => frames.push(fn));
  document.body.innerHTML = "";
});

afterEach(() => vi.unstubAllGlobals());

function runFrames(): void {
  const due = frames;
  frames = [];
  for (const fn of due) fn(0);
}

/** A scroll box of a given client size; scroll offsets are plain fields as in a laid-out page. */
function box(width: number, height: number, style = ""): HTMLElement {
  const el = document.createElement("div");
  el.setAttribute("style", style);
  document.body.appendChild(el);
  Object.defineProperty(el, "clientWidth", { configurable: true, get: () => width });
  Object.defineProperty(el, "clientHeight", { configurable: true, get: () => height });
  let top = 0;
  let left = 0;
  Object.defineProperty(el, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = v) });
  Object.defineProperty(el, "scrollLeft", { configurable: true, get: () => left, set: (v: number) => (left = v) });
  return el;
}

const numbers = (n: number) => Array.from({ length: n }, (_, i) => i);

function list(container: HTMLElement, extra: Partial<VirtualListOptions<number>> = {}) {
  const rendered: number[] = [];
  const after = vi.fn();
  const vl = createVirtualList<number>({
    container,
    renderItem: (item, i) => {
      rendered.push(i);
      return `<div class="it" data-i="${i}">${item}</div>`;
    },
    onAfterRender: after,
    ...extra,
  });
  return { vl, rendered, after };
}

const shown = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>(".it")].map((e) => Number(e.dataset.i));
const spacerSize = (el: HTMLElement, cls: string) => el.querySelector<HTMLElement>(`.${cls}`)?.style.height ?? null;

describe("createVirtualList", () => {
  it("refuses a missing container or renderItem", () => {
    expect(() => createVirtualList({ renderItem: () => "" } as unknown as VirtualListOptions<number>)).toThrow(
      "createVirtualList requires a container element",
    );
    expect(() => createVirtualList({ container: box(10, 10) } as unknown as VirtualListOptions<number>)).toThrow(
      "createVirtualList requires a renderItem function",
    );
  });

  it("renders 40 items whole without spacers and windows 41", () => {
    const el = box(300, 400);
    const { vl } = list(el);
    vl.setItems(numbers(40));
    expect(shown(el)).toEqual(numbers(40));
    expect(el.querySelector("[class^=ps-vlist-spacer]")).toBeNull();
    vl.setItems(numbers(41));
    // viewport 400, stride 88: 6 visible + 2 × 6 overscan = 18 rows
    expect(vl.getVisibleRange()).toEqual({ start: 0, end: 18 });
    expect(shown(el)).toEqual(numbers(18));
    expect(spacerSize(el, "ps-vlist-spacer-top")).toBeNull();
    expect(spacerSize(el, "ps-vlist-spacer-bot")).toBe(`${23 * 88 - 8}px`);
    const bottom = el.querySelector(".ps-vlist-spacer-bot")!;
    expect(bottom.getAttribute("aria-hidden")).toBe("true");
    expect((bottom as HTMLElement).style.pointerEvents).toBe("none");
  });

  it.each([
    [1000, "", 6],
    [999, "", 5],
    [1020, "padding: 0 10px", 6],
    [100, "", 1],
  ])("a grid %i px wide (%s) has %i columns", (width, style, columns) => {
    const el = box(width, 600, style);
    const { vl } = list(el, { mode: "grid" });
    vl.setItems(numbers(1000));
    // 8 visible rows + 2 × 2 overscan
    expect(vl.getVisibleRange()).toEqual({ start: 0, end: 12 * columns });
    const top = el.querySelector<HTMLElement>(".ps-vlist-spacer-bot")!;
    expect(top.style.gridColumn.replace(/\s/g, "")).toBe("1/-1");
  });

  it("sizes grid rows from the column width", () => {
    const el = box(1000, 600);
    const widths: number[] = [];
    const { vl } = list(el, {
      mode: "grid",
      getItemHeight: (w) => {
        widths.push(w);
        return w * 0.75;
      },
    });
    vl.setItems(numbers(1000));
    expect(widths[0]).toBeCloseTo((1000 - 5 * 8) / 6);
    // row 120 + gap 8: ceil(600 / 128) + 1 = 6 rows, + 4 overscan
    expect(vl.getVisibleRange().end).toBe(10 * 6);
  });

  it("coalesces scroll events into one render per frame and skips a range that did not change", () => {
    const el = box(300, 400);
    const { vl, rendered, after } = list(el);
    vl.setItems(numbers(1000));
    rendered.length = 0;
    el.scrollTop = 40;
    el.dispatchEvent(new Event("scroll"));
    el.dispatchEvent(new Event("scroll"));
    expect(frames).toHaveLength(1);
    runFrames();
    expect(rendered).toEqual([]);
    vl.forceRenderVisible();
    expect(rendered).toHaveLength(18);
    rendered.length = 0;
    el.scrollTop = 88 * 50;
    el.dispatchEvent(new Event("scroll"));
    runFrames();
    expect(vl.getVisibleRange()).toEqual({ start: 44, end: 62 });
    expect(shown(el)).toEqual(numbers(62).slice(44));
    expect(spacerSize(el, "ps-vlist-spacer-top")).toBe(`${44 * 88 - 8}px`);
    expect(spacerSize(el, "ps-vlist-spacer-bot")).toBe(`${(1000 - 62) * 88 - 8}px`);
    expect(after).toHaveBeenLastCalledWith(expect.objectContaining({ start: 44, end: 62 }));
  });

  it.each([
    ["down", 88 * 50, 88 * 53],
    ["up", 88 * 53, 88 * 50],
  ])("recycles on a scroll %s: kept items keep their elements, only entering ones are drawn", (_dir, from, to) => {
    const el = box(300, 400);
    const { vl, rendered } = list(el);
    vl.setItems(numbers(1000));
    el.scrollTop = from;
    vl.updateVisible();
    const before = new Map([...el.querySelectorAll<HTMLElement>(".it")].map((e) => [Number(e.dataset.i), e]));
    const old = vl.getVisibleRange();
    rendered.length = 0;
    el.scrollTop = to;
    vl.updateVisible();
    const now = vl.getVisibleRange();
    expect(Math.abs(now.start - old.start)).toBe(3);
    expect(rendered.sort((a, b) => a - b)).toEqual(numbers(now.end).filter((i) => i >= now.start && (i < old.start || i >= old.end)));
    for (const node of el.querySelectorAll<HTMLElement>(".it")) {
      const i = Number(node.dataset.i);
      if (i >= old.start && i < old.end) expect(node).toBe(before.get(i));
    }
    const moved = el.innerHTML;
    vl.forceRenderVisible();
    expect(el.innerHTML).toBe(moved);
  });

  it("draws a window in full when the scroll leaves nothing of it, or items are not one element each", () => {
    const el = box(300, 400);
    const twoEach = createVirtualList<number>({ container: el, renderItem: (i) => `<i class="it" data-i="${i}"></i><b></b>` });
    twoEach.setItems(numbers(1000));
    el.scrollTop = 88 * 10;
    twoEach.updateVisible();
    expect(shown(el)).toEqual(numbers(22).slice(4));
    el.scrollTop = 88 * 500;
    twoEach.updateVisible();
    expect(shown(el)).toEqual(numbers(512).slice(494));
    expect(el.querySelectorAll("b")).toHaveLength(18);
  });

  it("holds the last window at the end of the list", () => {
    const el = box(300, 400);
    const { vl } = list(el);
    vl.setItems(numbers(100));
    el.scrollTop = 100 * 88;
    vl.updateVisible();
    expect(vl.getVisibleRange()).toEqual({ start: 94, end: 100 });
    expect(el.querySelector(".ps-vlist-spacer-bot")).toBeNull();
  });

  it("scrolls back to the start only when asked", () => {
    const el = box(300, 400);
    const { vl } = list(el);
    vl.setItems(numbers(500));
    el.scrollTop = 8800;
    vl.setItems(numbers(500));
    expect(el.scrollTop).toBe(8800);
    expect(vl.getVisibleRange().start).toBe(94);
    vl.setItems(numbers(500), { preserveScroll: false });
    expect(el.scrollTop).toBe(0);
    expect(vl.getVisibleRange().start).toBe(0);
    vl.setItems(null);
    expect(el.children).toHaveLength(0);
  });

  it.each([
    ["start", 100, 100 * 88],
    ["center", 100, 100 * 88 - (400 - 80) / 2],
    ["end", 100, 100 * 88 + 80 - 400],
    ["nearest below", 100, 100 * 88 + 80 - 400],
    ["nearest beyond the list", 5000, 500 * 88 - 8 - 400],
  ])("scrollToIndex %s", (block, index, target) => {
    const el = box(300, 400);
    const { vl } = list(el);
    vl.setItems(numbers(500));
    vl.scrollToIndex(index, { block: block.split(" ")[0] as "start" });
    expect(el.scrollTop).toBe(Math.round(target));
    expect(vl.getVisibleRange().start).toBeLessThanOrEqual(Math.min(index, 499));
    expect(vl.getVisibleRange().end).toBeGreaterThan(Math.min(index, 499));
  });

  it("leaves the view alone for an item already fully in it, and counts the padding", () => {
    const el = box(300, 400, "padding: 20px 0 30px 0");
    const { vl } = list(el);
    vl.setItems(numbers(500));
    el.scrollTop = 1000;
    vl.scrollToIndex(12);
    expect(el.scrollTop).toBe(1000);
    vl.scrollToIndex(2);
    expect(el.scrollTop).toBe(2 * 88);
    vl.scrollToIndex(499);
    expect(el.scrollTop).toBe(20 + 499 * 88 + 80 - 400 + 30);
  });

  it("lines horizontal strips up along the width", () => {
    const el = box(500, 90);
    const { vl } = list(el, { mode: "horizontal", itemWidth: 120, gap: 4 });
    vl.setItems(numbers(300));
    el.scrollLeft = 124 * 100;
    vl.updateVisible();
    // 6 visible + 2 × 6 overscan
    expect(vl.getVisibleRange()).toEqual({ start: 94, end: 112 });
    const left = el.querySelector<HTMLElement>(".ps-vlist-spacer-left")!;
    expect(left.style.flex.replace(/\s+/g, " ")).toBe(`0 0 ${94 * 124 - 4}px`);
    expect(el.querySelector(".ps-vlist-spacer-right")).not.toBeNull();
    vl.scrollToIndex(10, { block: "start" });
    expect(el.scrollLeft).toBe(1240);
  });

  it("takes elements and skips empty results", () => {
    const el = box(300, 400);
    const vl = createVirtualList<number>({
      container: el,
      renderItem: (item) => (item % 3 === 0 ? null : item % 3 === 1 ? Object.assign(document.createElement("p"), { className: "it" }) : `<span class="it"></span>`),
    });
    vl.setItems(numbers(9));
    expect([...el.children].map((c) => c.tagName)).toEqual(["P", "SPAN", "P", "SPAN", "P", "SPAN"]);
  });

  it("redraws one item in place, leaving the others' elements untouched", () => {
    const el = box(1000, 600);
    const labels = numbers(10000).map(String);
    const vl = createVirtualList<string>({ container: el, mode: "grid", renderItem: (label, i) => `<div class="it" data-i="${i}">${label}</div>` });
    vl.setItems(labels);
    const before = [...el.querySelectorAll(".it")];
    labels[7] = "changed";
    expect(vl.updateItem(7)).toBe(true);
    const after = [...el.querySelectorAll(".it")];
    expect(after[7]!.textContent).toBe("changed");
    expect(after.filter((node, i) => node !== before[i])).toEqual([after[7]]);
    expect(vl.updateItem(9000)).toBe(false);
  });

  it("renders nothing after destroy", () => {
    const el = box(300, 400);
    const { vl, rendered } = list(el);
    vl.setItems(numbers(500));
    rendered.length = 0;
    vl.destroy();
    el.scrollTop = 5000;
    el.dispatchEvent(new Event("scroll"));
    runFrames();
    vl.scrollToIndex(300, { block: "start" });
    vl.forceRenderVisible();
    vl.setItems(numbers(10));
    expect(rendered).toEqual([]);
    expect(el.scrollTop).toBe(5000);
    expect(vl.updateItem(1)).toBe(false);
  });
});
