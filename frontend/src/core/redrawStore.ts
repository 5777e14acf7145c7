// The page's one way to ask for a redraw. Every module that changes what the window shows
// tells the store which parts of the page it touched; the store gathers those requests and
// draws once per frame, so ten changes in one key press or one engine answer cost one
// redraw, and a caller never has to know which other parts depend on the field it changed.

/** The regions of the page that draw separately. */
export type RedrawPart = "toolbar" | "header" | "settings" | "workspace";

export const ALL_REDRAW_PARTS: readonly RedrawPart[] = ["toolbar", "header", "settings", "workspace"];

/** Runs a callback before the next frame is painted. */
export type FrameScheduler = (callback: () => void) => void;

export interface RedrawStore<S> {
  readonly state: S;
  /** Applies a change to the state and schedules the parts it shows in (all by default). */
  update(change: (state: S) => void, parts?: readonly RedrawPart[]): void;
  /** Schedules parts (all by default) for the next frame, for a change already made. */
  invalidate(parts?: readonly RedrawPart[]): void;
  /** Draws what is scheduled now: for a caller that reads or focuses the drawn page right away. */
  flush(): void;
  /** Whether a redraw is waiting for its frame. */
  pending(): boolean;
}

/**
 * A store over `state` that calls `draw` with the parts whose data changed. With
 * `requestFrame`, requests made until the frame runs are drawn together once; without one
 * (a test or a tool with no display) each request draws at once.
 */
export function createRedrawStore<S>(
  state: S,
  draw: (parts: ReadonlySet<RedrawPart>) => void,
  requestFrame?: FrameScheduler,
): RedrawStore<S> {
  const dirty = new Set<RedrawPart>();
  let scheduled = false;
  let drawing = false;

  function runDraw(): void {
    if (dirty.size === 0) return;
    const parts = new Set(dirty);
    dirty.clear();
    drawing = true;
    try {
      draw(parts);
    } finally {
      drawing = false;
    }
    // A draw that asked for more (a screen fixing up its own state) gets its own frame,
    // never a loop inside this one.
    if (dirty.size > 0) schedule();
  }

  function schedule(): void {
    if (!requestFrame) {
      if (!drawing) runDraw();
      return;
    }
    if (scheduled) return;
    scheduled = true;
    requestFrame(() => {
      scheduled = false;
      runDraw();
    });
  }

  function invalidate(parts: readonly RedrawPart[] = ALL_REDRAW_PARTS): void {
    for (const part of parts) dirty.add(part);
    schedule();
  }

  return {
    state,
    update(change, parts) {
      change(state);
      invalidate(parts);
    },
    invalidate,
    flush() {
      if (drawing) return;
      runDraw();
    },
    pending: () => dirty.size > 0,
  };
}

/** The browser's frame clock, or none where the page has no display. */
export function browserFrameScheduler(): FrameScheduler | undefined {
  const raf = globalThis.requestAnimationFrame;
  return typeof raf === "function" ? (callback) => void raf(() => callback()) : undefined;
}
