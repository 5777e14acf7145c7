// The page's one way to announce a change. A module that changes the state tells the store
// which fields it changed; one table says which parts of the page show each field, so the
// store knows what to draw and a caller never has to know who else reads the field. The
// store gathers the changes of a frame and draws once, so ten changes in one key press or
// one engine answer cost one redraw of exactly the parts they touched.

/** The regions of the page that draw separately. */
export type RedrawPart = "toolbar" | "header" | "settings" | "workspace";

export const ALL_REDRAW_PARTS: readonly RedrawPart[] = ["toolbar", "header", "settings", "workspace"];

/**
 * For every field of the state, the parts of the page that show it (none for a field that a
 * dialog or notice draws itself). Every field must be listed, so a new field cannot be added
 * without saying where it shows.
 */
export type PartsOfFields<S> = { readonly [K in keyof S]-?: readonly RedrawPart[] };

/** Runs a callback before the next frame is painted. */
export type FrameScheduler = (callback: () => void) => void;

export interface RedrawStore<S> {
  readonly state: S;
  /** Writes these fields and schedules the parts that show them. */
  set(patch: Partial<S>): void;
  /** Schedules the parts that show these fields, changed in place (a photo's stars, a filter's list). */
  changed(...fields: (keyof S)[]): void;
  /**
   * Schedules parts (all by default) without naming a field: the first draw, or a redraw of
   * something kept outside the state (the update check's own progress in the settings dialog).
   */
  invalidate(parts?: readonly RedrawPart[]): void;
  /** Draws what is scheduled now: for a caller that reads or focuses the drawn page right away. */
  flush(): void;
  /** Whether a redraw is waiting for its frame. */
  pending(): boolean;
}

/**
 * A store over `state` that calls `draw` with the parts whose data changed, found through
 * `partsOf`. With `requestFrame`, requests made until the frame runs are drawn together once;
 * without one (a test or a tool with no display) each request draws at once.
 */
export function createRedrawStore<S>(
  state: S,
  partsOf: PartsOfFields<S>,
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
    if (dirty.size === 0) return;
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

  function changed(...fields: (keyof S)[]): void {
    for (const field of fields) for (const part of partsOf[field]) dirty.add(part);
    schedule();
  }

  return {
    state,
    set(patch) {
      Object.assign(state as object, patch);
      changed(...(Object.keys(patch) as (keyof S)[]));
    },
    changed,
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
