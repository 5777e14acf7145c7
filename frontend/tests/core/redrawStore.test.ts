import { describe, expect, it } from "vitest";
import { createRedrawStore, type RedrawPart } from "../../src/core/redrawStore";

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

describe("redraw store", () => {
  it("gathers the requests of one frame into one draw of the parts they named", () => {
    const clock = frameClock();
    const draws: RedrawPart[][] = [];
    const store = createRedrawStore({ stars: 0 }, (parts) => draws.push([...parts].sort()), clock.schedule);
    store.update((s) => (s.stars = 3), ["workspace"]);
    store.update((s) => (s.stars = 4), ["toolbar"]);
    store.invalidate(["workspace"]);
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

  it("draws everything when no part is named, and at once on flush", () => {
    const clock = frameClock();
    const draws: RedrawPart[][] = [];
    const store = createRedrawStore({}, (parts) => draws.push([...parts].sort()), clock.schedule);
    store.invalidate();
    store.flush();
    expect(draws).toEqual([["header", "settings", "toolbar", "workspace"]]);
    // The frame asked for before the flush finds nothing left to draw.
    clock.tick();
    expect(draws).toHaveLength(1);
  });

  it("gives a request made while drawing its own frame instead of looping", () => {
    const clock = frameClock();
    let draws = 0;
    const store = createRedrawStore(
      {},
      () => {
        draws++;
        if (draws === 1) store.invalidate(["toolbar"]);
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

  it("without a frame clock draws each request at once, and a request inside a draw right after it", () => {
    const order: string[] = [];
    const store = createRedrawStore({}, (parts) => {
      order.push([...parts].join());
      if (order.length === 1) store.invalidate(["header"]);
    });
    store.invalidate(["workspace"]);
    expect(order).toEqual(["workspace", "header"]);
    store.update(() => undefined, ["settings"]);
    expect(order).toEqual(["workspace", "header", "settings"]);
  });

  it("keeps drawing later frames after a draw throws", () => {
    const clock = frameClock();
    let calls = 0;
    const store = createRedrawStore(
      {},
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
