import { describe, expect, it } from "vitest";
import { createRedrawStore, type PartsOfFields, type RedrawPart } from "../../src/core/redrawStore";

function frameClock() {
  const queued: (() => void)[] = [];
  return {
    schedule: (callback: () => void) => void queued.push(callback),
    tick: () => {
      const now = queued.splice(0);
      for (const callback of now) callback();
    },
    waiting: () => queued.length,
  };
}

interface Page {
  stars: number;
  menu: string;
  lang: string;
  toast: string;
}
const PAGE_PARTS: PartsOfFields<Page> = {
  stars: ["workspace"],
  menu: ["toolbar"],
  lang: ["toolbar", "header", "settings", "workspace"],
  toast: [],
};
const page = (): Page => ({ stars: 0, menu: "", lang: "en", toast: "" });

describe("redraw store", () => {
  it("gathers the changes of one frame into one draw of the parts that show the changed fields", () => {
    const clock = frameClock();
    const draws: RedrawPart[][] = [];
    const store = createRedrawStore(page(), PAGE_PARTS, (parts) => draws.push([...parts].sort()), clock.schedule);
    store.set({ stars: 3 });
    store.state.menu = "stars";
    store.changed("menu");
    store.set({ stars: 4 });
    expect(store.state.stars).toBe(4);
    expect(draws).toEqual([]);
    expect(clock.waiting()).toBe(1);
    expect(store.pending()).toBe(true);
    clock.tick();
    expect(draws).toEqual([["toolbar", "workspace"]]);
    expect(store.pending()).toBe(false);
    clock.tick();
    expect(draws).toHaveLength(1);
  });

  it("asks for no frame for a field no part shows, and draws every part when none is named", () => {
    const clock = frameClock();
    const draws: RedrawPart[][] = [];
    const store = createRedrawStore(page(), PAGE_PARTS, (parts) => draws.push([...parts].sort()), clock.schedule);
    store.set({ toast: "Saved" });
    expect(store.state.toast).toBe("Saved");
    expect(clock.waiting()).toBe(0);
    expect(store.pending()).toBe(false);
    store.invalidate();
    store.flush();
    expect(draws).toEqual([["header", "settings", "toolbar", "workspace"]]);
    // The frame asked for before the flush finds nothing left to draw.
    clock.tick();
    expect(draws).toHaveLength(1);
  });

  it("gives a change made while drawing its own frame instead of looping", () => {
    const clock = frameClock();
    let draws = 0;
    const store = createRedrawStore(
      page(),
      PAGE_PARTS,
      () => {
        draws++;
        if (draws === 1) store.set({ menu: "" });
      },
      clock.schedule,
    );
    store.invalidate();
    clock.tick();
    expect(draws).toBe(1);
    expect(clock.waiting()).toBe(1);
    clock.tick();
    expect(draws).toBe(2);
    expect(clock.waiting()).toBe(0);
  });

  it("without a frame clock draws each change at once, and a change inside a draw right after it", () => {
    const order: string[] = [];
    const store = createRedrawStore(page(), PAGE_PARTS, (parts) => {
      order.push([...parts].sort().join());
      if (order.length === 1) store.changed("menu");
    });
    store.changed("stars");
    expect(order).toEqual(["workspace", "toolbar"]);
    store.changed("lang");
    expect(order).toEqual(["workspace", "toolbar", "header,settings,toolbar,workspace"]);
  });

  it("keeps drawing later frames after a draw throws", () => {
    const clock = frameClock();
    let calls = 0;
    const store = createRedrawStore(
      page(),
      PAGE_PARTS,
      () => {
        calls++;
        if (calls === 1) throw new Error("broken screen");
      },
      clock.schedule,
    );
    store.invalidate();
    expect(() => clock.tick()).toThrow("broken screen");
    store.invalidate();
    clock.tick();
    expect(calls).toBe(2);
  });
});
