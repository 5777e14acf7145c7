// Thumbnails of the grid, the filmstrip and the scene cards inside the desktop shell. A card
// is drawn with its thumbnail's address in `data-thumb-src` instead of a background, and
// this queue loads the thumbnails of the cards on screen first, then those of the cards
// just outside it, with a few requests in flight at a time: a folder of thousands of photos
// opens with its first screen filled before the rest is asked for, and cards scrolled away
// before their turn are never asked for at all. A thumbnail is loaded by the web view as an
// image, not fetched into a blob: the web view's own image cache holds its bytes, bounded and
// emptied under memory pressure, where a blob's bytes stayed until the script engine next
// collected its garbage, which a scroll through a long folder could outrun by a few hundred
// megabytes. The queue remembers what it loaded for the cards in the page and a few more for
// the cards just scrolled away: a card drawn again takes its thumbnail at once from that
// cache, and one scrolled far behind asks again (the desktop keeps the bytes of those, so one
// asked for again comes without a second decode). The engine's thumbnails of a project's
// photos go the same way inside the desktop shell: a card drawn with the engine's address
// straight in its background would have the web view load every card it ever drew, each
// screen scrolled past piling its loads onto the engine and the web view's network process.
// A load whose card has left the page is called off.

import { ENGINE_BASE } from "../core/constants";
import { isDesktopShell } from "../engine/bridge";
import type { Photo } from "../core/types";

/** The desktop's thumbnail route; the path follows, percent-encoded as one URI component. */
export const THUMB_ROUTE = "tavo://localhost/thumb?path=";
/** Loaded thumbnails remembered beyond those the page's cards show; past this the least
 * recently drawn are asked for again. */
export const THUMB_KEPT_OFF_PAGE = 120;
/** Failed addresses remembered, so that a broken file is not asked for at every scroll. */
export const THUMB_FAILED_CAPACITY = 2000;
export const THUMB_ATTRIBUTE = "data-thumb-src";
/** Marks an element that shows a thumbnail the queue loaded (its address), so that the
 * queue remembers what the page shows. */
export const THUMB_SHOWN_ATTRIBUTE = "data-thumb-shown";

export function thumbRouteUrl(path: string): string {
  return THUMB_ROUTE + encodeURIComponent(path);
}

/** Whether an address is the engine's thumbnail of one of its assets. */
export function isEngineThumbUrl(url: string, base: string = ENGINE_BASE): boolean {
  return url.startsWith(base) && /^\/assets\/[^/?#]+\/thumb(?:[?#]|$)/.test(url.slice(base.length));
}

/** Whether a card's thumbnail address waits for this queue: the desktop's route, or, inside
 * the desktop shell, an engine thumbnail. */
export function isQueuedThumbUrl(url: string, shell: boolean = isDesktopShell()): boolean {
  return url.startsWith(THUMB_ROUTE) || (shell && isEngineThumbUrl(url));
}

/** At most this many thumbnails are asked of the desktop at once: about one per core,
 * and never all of the desktop's request permits, so the large view still gets one. */
export function thumbConcurrency(cores: number | undefined): number {
  const n = Number(cores);
  return Math.max(2, Math.min(6, Number.isFinite(n) && n > 0 ? Math.floor(n) : 4));
}

/** At most this many of the engine's thumbnails at once: the web view opens six connections
 * to a host, and the page's own requests to the engine (the listing, a rating) must not wait
 * behind thumbnails for one. */
export const ENGINE_THUMB_LOADS = 4;

export interface ThumbQueueEnvironment {
  /** Loads a thumbnail into the web view's own image cache: true once it is there, false
   * when it cannot be had; `signal` calls the load off. */
  load(url: string, signal: AbortSignal): Promise<boolean>;
  isDesktopShell(): boolean;
  concurrency: number;
  /** Where an element stands against the screen: on it, or how far off it (Infinity for
   * one not laid out, which is not asked for until it is). */
  placement(el: HTMLElement): { visible: boolean; distance: number };
  /** Runs `run` before the next frame. */
  schedule(run: () => void): void;
}

/** On screen when the element meets the window and every scrolling box around it. */
export function screenPlacement(el: HTMLElement): { visible: boolean; distance: number } {
  const win = el.ownerDocument.defaultView;
  const r = el.getBoundingClientRect();
  // Not laid out (a hidden view): nowhere near the screen until it is shown.
  if (r.width <= 0 || r.height <= 0) return { visible: false, distance: Infinity };
  let top = 0;
  let left = 0;
  let bottom = win?.innerHeight ?? 0;
  let right = win?.innerWidth ?? 0;
  for (let box = el.parentElement; box; box = box.parentElement) {
    if (box.scrollHeight <= box.clientHeight && box.scrollWidth <= box.clientWidth) continue;
    const b = box.getBoundingClientRect();
    top = Math.max(top, b.top);
    left = Math.max(left, b.left);
    bottom = Math.min(bottom, b.bottom);
    right = Math.min(right, b.right);
  }
  const visible = r.bottom > top && r.top < bottom && r.right > left && r.left < right;
  const distance = visible ? 0 : Math.max(top - r.bottom, r.top - bottom, left - r.right, r.left - right, 0);
  return { visible, distance };
}

/** Loads `url` as an image the page does not show. Once loaded it stays in the web view's image
 * cache, which a card's background with the same address then draws from. */
export function loadIntoImageCache(url: string, signal: AbortSignal): Promise<boolean> {
  if (signal.aborted) return Promise.resolve(false);
  return new Promise((resolve) => {
    const img = new Image();
    const end = (ok: boolean) => {
      img.onload = null;
      img.onerror = null;
      signal.removeEventListener("abort", abort);
      // Let go at once: a detached image would hold its picture until the next collection.
      img.removeAttribute("src");
      resolve(ok);
    };
    const abort = () => end(false);
    signal.addEventListener("abort", abort);
    img.onload = () => end(img.naturalWidth > 0);
    img.onerror = () => end(false);
    img.src = url;
  });
}

export function defaultThumbQueueEnvironment(): ThumbQueueEnvironment {
  return {
    load: loadIntoImageCache,
    isDesktopShell,
    concurrency: thumbConcurrency(typeof navigator === "object" ? navigator.hardwareConcurrency : undefined),
    placement: screenPlacement,
    schedule: (run) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => run()) : setTimeout(run, 16)),
  };
}

export interface ThumbQueue {
  /** The address a card draws for the photo: its thumbnail's address, which the queue fills
   * in (before the next frame when it is already loaded), or `fallback`'s answer outside the
   * desktop. */
  urlFor(photo: Photo): string;
  /** Watches `root` for cards waiting on a thumbnail and for scrolling. */
  attach(root: Document | HTMLElement): void;
  detach(): void;
  /** Looks at the cards now (the queue also does so by itself before the next frame). */
  pump(): void;
  /** Requests now in flight. */
  inFlight(): number;
  /** Thumbnails asked of the desktop so far. */
  requested(): number;
}

export function createThumbQueue(fallback: (photo: Photo) => string, env: ThumbQueueEnvironment = defaultThumbQueueEnvironment()): ThumbQueue {
  // The addresses loaded; insertion order is the drawing order, the first the least
  // recently drawn.
  const ready = new Set<string>();
  // Thumbnails the page's cards showed at the last look at the page.
  let inPage = 0;
  const failed = new Set<string>();
  // Each load in flight, and what calls it off.
  const running = new Map<string, AbortController>();
  let asked = 0;
  let root: Document | HTMLElement | null = null;
  let observer: MutationObserver | null = null;
  let pending = false;
  // The addresses to ask for, in order, as of the last look at the page; looked at again
  // after any change to the page, a scroll or a resize, at most once a frame.
  let ranked: string[] = [];
  let stale = true;
  const onScroll = () => later();

  function keep(url: string): void {
    ready.add(url);
    letGo();
  }

  function drawnAgain(url: string): void {
    ready.delete(url);
    ready.add(url);
  }

  // Lets go of the least recently drawn beyond what the page shows and the margin. The page's
  // own were drawn again at the last look, so they are never the oldest.
  function letGo(): void {
    while (ready.size > inPage + THUMB_KEPT_OFF_PAGE) {
      ready.delete(ready.values().next().value as string);
    }
  }

  function fail(url: string): void {
    if (failed.size >= THUMB_FAILED_CAPACITY) failed.clear();
    failed.add(url);
  }

  function later(): void {
    stale = true;
    if (pending || !root) return;
    pending = true;
    env.schedule(() => {
      pending = false;
      pump();
    });
  }

  function show(el: HTMLElement, url: string): void {
    el.style.backgroundImage = `url("${url.replace(/["\\\n]/g, encodeURIComponent)}")`;
    el.setAttribute(THUMB_SHOWN_ATTRIBUTE, url);
    el.removeAttribute(THUMB_ATTRIBUTE);
  }

  // A card that has left the page lets go of its picture now. The web view keeps a
  // background's decoded picture (0.7 MB of pixels for a 512-pixel thumbnail) for as long as
  // the element lives, and a removed card this queue has looked at lives until the script
  // engine next collects its garbage: a fast scroll passes hundreds of cards before that.
  // Put back as waiting, a card put in the page again takes its thumbnail from what is kept
  // or asks for it again.
  function release(node: Node): void {
    if (node.nodeType !== 1 || node.isConnected) return;
    const el = node as HTMLElement;
    const shown = Array.from(el.querySelectorAll<HTMLElement>(`[${THUMB_SHOWN_ATTRIBUTE}]`));
    if (el.hasAttribute(THUMB_SHOWN_ATTRIBUTE)) shown.push(el);
    for (const card of shown) {
      const url = card.getAttribute(THUMB_SHOWN_ATTRIBUTE) ?? "";
      card.style.removeProperty("background-image");
      card.removeAttribute(THUMB_SHOWN_ATTRIBUTE);
      if (isQueuedThumbUrl(url, env.isDesktopShell())) card.setAttribute(THUMB_ATTRIBUTE, url);
    }
  }

  function start(url: string): void {
    const controller = new AbortController();
    running.set(url, controller);
    asked++;
    env
      .load(url, controller.signal)
      .then((loaded) => {
        if (controller.signal.aborted) return;
        if (loaded) keep(url);
        else fail(url);
      })
      // A load called off is no failure: its card asks again when drawn again.
      .catch(() => {
        if (!controller.signal.aborted) fail(url);
      })
      .finally(() => {
        // A load called off has already made way; a later one for the same card is not its.
        if (running.get(url) !== controller) return;
        running.delete(url);
        if (ready.has(url) && root) {
          for (const el of Array.from(root.querySelectorAll<HTMLElement>(`[${THUMB_ATTRIBUTE}]`))) {
            if (el.getAttribute(THUMB_ATTRIBUTE) === url) show(el, url);
          }
        }
        pump();
      });
  }

  function pump(): void {
    if (!root) return;
    if (stale) rank();
    let fromEngine = 0;
    for (const url of running.keys()) if (isEngineThumbUrl(url)) fromEngine++;
    // In ranked order; an engine thumbnail past its share waits while the desktop's go on.
    for (let i = 0; running.size < env.concurrency && i < ranked.length; ) {
      const url = ranked[i]!;
      if (ready.has(url) || failed.has(url) || running.has(url)) {
        ranked.splice(i, 1);
      } else if (!isEngineThumbUrl(url)) {
        ranked.splice(i, 1);
        start(url);
      } else if (fromEngine < ENGINE_THUMB_LOADS) {
        ranked.splice(i, 1);
        fromEngine++;
        start(url);
      } else {
        i++;
      }
    }
  }

  function rank(): void {
    stale = false;
    if (!root) return;
    // What the page shows is drawn again: the cards scrolled away become the oldest.
    let showing = 0;
    for (const el of Array.from(root.querySelectorAll<HTMLElement>(`[${THUMB_SHOWN_ATTRIBUTE}]`))) {
      const url = el.getAttribute(THUMB_SHOWN_ATTRIBUTE) ?? "";
      if (!ready.has(url)) continue;
      drawnAgain(url);
      showing++;
    }
    const waiting = Array.from(root.querySelectorAll<HTMLElement>(`[${THUMB_ATTRIBUTE}]`));
    inPage = showing + waiting.length;
    letGo();
    // Loads whose cards have all left the page are called off, making way for the cards now
    // on it: the list scrolled past them before their answer came.
    if (running.size > 0) {
      const still = new Set(waiting.map((el) => el.getAttribute(THUMB_ATTRIBUTE) ?? ""));
      for (const [url, controller] of running) {
        if (still.has(url)) continue;
        running.delete(url);
        controller.abort();
      }
    }
    const wanted = new Map<string, { visible: boolean; distance: number; order: number }>();
    waiting.forEach((el, order) => {
      const url = el.getAttribute(THUMB_ATTRIBUTE) ?? "";
      if (ready.has(url)) {
        show(el, url);
        return;
      }
      if (!url || failed.has(url) || running.has(url)) return;
      const at = env.placement(el);
      if (!at.visible && !Number.isFinite(at.distance)) return;
      const best = wanted.get(url);
      if (!best || (at.visible && !best.visible) || (at.visible === best.visible && at.distance < best.distance)) {
        wanted.set(url, { ...at, order: best?.order ?? order });
      }
    });
    // The cards on screen in page order, then the nearest of those just off it.
    ranked = [...wanted.entries()]
      .sort(([, a], [, b]) => Number(b.visible) - Number(a.visible) || a.distance - b.distance || a.order - b.order)
      .map(([url]) => url);
  }

  return {
    urlFor(photo) {
      const shell = env.isDesktopShell();
      const engineThumb = shell && typeof photo.engine_thumb_url === "string" && isEngineThumbUrl(photo.engine_thumb_url) ? photo.engine_thumb_url : "";
      const direct = photo.engine_thumb_url || photo.preview_data_url || photo.sample_url;
      let url = engineThumb;
      if (!url) {
        if (typeof direct === "string" && direct) return direct;
        if (!shell || !photo.file_path) return fallback(photo);
        url = thumbRouteUrl(photo.file_path);
      }
      // Drawn as waiting either way: one loaded is filled in before the next frame.
      if (ready.has(url)) drawnAgain(url);
      later();
      return url;
    },
    attach(target) {
      this.detach();
      root = target;
      const doc = "documentElement" in target ? target : target.ownerDocument;
      const watched = "documentElement" in target ? target.documentElement : target;
      if (typeof MutationObserver === "function") {
        // Attributes too: a view shown by a class or style change brings its cards on screen.
        // A card this queue has just filled in is no change to look at.
        observer = new MutationObserver((records) => {
          for (const r of records) for (const node of Array.from(r.removedNodes)) release(node);
          const filled = (r: MutationRecord) => r.type === "attributes" && r.attributeName === THUMB_ATTRIBUTE && !(r.target as Element).hasAttribute(THUMB_ATTRIBUTE);
          if (!records.every(filled)) later();
        });
        observer.observe(watched, { childList: true, subtree: true, attributes: true, attributeFilter: [THUMB_ATTRIBUTE, "class", "hidden"] });
      }
      doc.addEventListener("scroll", onScroll, { capture: true, passive: true });
      doc.defaultView?.addEventListener("resize", onScroll);
      later();
    },
    detach() {
      observer?.disconnect();
      observer = null;
      if (root) {
        const doc = "documentElement" in root ? root : root.ownerDocument;
        doc.removeEventListener("scroll", onScroll, { capture: true });
        doc.defaultView?.removeEventListener("resize", onScroll);
      }
      root = null;
    },
    pump() {
      stale = true;
      pump();
    },
    inFlight: () => running.size,
    requested: () => asked,
  };
}
