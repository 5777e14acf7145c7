import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderGridCell, thumbBackground, type CardContext } from "../../src/cull/cards";
import {
  createThumbQueue,
  ENGINE_THUMB_LOADS,
  isEngineThumbUrl,
  isQueuedThumbUrl,
  loadIntoImageCache,
  screenPlacement,
  THUMB_KEPT_OFF_PAGE,
  thumbConcurrency,
  thumbRouteUrl,
  type ThumbQueueEnvironment,
} from "../../src/media/thumbQueue";
import type { Photo } from "../../src/core/types";

function photo(id: string, extra: Partial<Photo> = {}): Photo {
  return { id, file_name: `${id}.JPG`, file_path: `/shoot/${id}.JPG`, rotation: 1, stars: 0, pick_flag: 0, color_label: "None", ...extra };
}

const ENGINE = "http://127.0.0.1:33045";
const engineThumb = (id: string) => `${ENGINE}/assets/${id}/thumb?_rotate=false&_window=${"ab".repeat(32)}`;

/** Where a card's thumbnail comes from: the desktop's route (a folder), or the engine (a project). */
type Kind = "route" | "engine";
const thumbOf = (kind: Kind, id: string) => (kind === "engine" ? engineThumb(id) : thumbRouteUrl(`/shoot/${id}.JPG`));

/** A page of the queue's own: fetches answered by hand, cards placed by their data-at. */
function harness(concurrency = 2, shell = true, kind: Kind = "route") {
  // The cards ask the page itself whether it runs inside the desktop shell.
  if (shell) (globalThis as { tavo?: unknown }).tavo = { invoke: async () => null, listen: () => () => {} };
  const asked: string[] = [];
  const signals = new Map<string, AbortSignal>();
  const answers = new Map<string, (ok: boolean) => void>();
  const frames: (() => void)[] = [];
  const env: ThumbQueueEnvironment = {
    load(url, signal) {
      asked.push(url);
      signals.set(url, signal);
      return new Promise((resolve) => answers.set(url, resolve));
    },
    isDesktopShell: () => shell,
    concurrency,
    // "0" is on screen, "hidden" not laid out; any other number is how far off it the card is.
    placement: (el) => {
      const at = el.closest<HTMLElement>("[data-at]")?.dataset.at ?? "9999";
      return at === "hidden" ? { visible: false, distance: Infinity } : { visible: at === "0", distance: Number(at) };
    },
    schedule: (run) => frames.push(run),
  };
  const queue = createThumbQueue((p) => `fallback:${p.id}`, env);
  const ctx: CardContext = { thumbUrl: (p) => queue.urlFor(p), previewUrl: () => "" };
  const draw = (cells: [string, number | "hidden"][]) => {
    const extra = (id: string): Partial<Photo> => (kind === "engine" ? { engine_thumb_url: engineThumb(id) } : {});
    document.body.innerHTML = cells.map(([id, at]) => `<div data-at="${at}">${renderGridCell(photo(id, extra(id)), 0, null, "en", ctx)}</div>`).join("");
  };
  const answer = async (id: string, ok = true) => {
    answers.get(thumbOf(kind, id))!(ok);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((done) => setTimeout(done, 0));
  };
  const ids = () =>
    asked.map((u) => (u.startsWith(ENGINE) ? u.split("/")[4]! : decodeURIComponent(u.slice(u.indexOf("=") + 1)).replace(/^\/shoot\/|\.JPG$/g, "")));
  const signal = (id: string) => signals.get(thumbOf(kind, id));
  return { queue, env, draw, answer, ids, asked, frames, signal };
}

/** The element that carries a card's thumbnail: the waiting layer, else the card's own box. */
const layer = (id: string) =>
  document.querySelector<HTMLElement>(`[data-select-photo="${id}"] .ps-grid-thumb .tavo-rot-bg`) ??
  document.querySelector<HTMLElement>(`[data-select-photo="${id}"] .ps-grid-thumb`)!;

beforeEach(() => {
  document.body.innerHTML = "";
  delete (globalThis as { tavo?: unknown }).tavo;
});

describe.each<Kind>(["route", "engine"])("the thumbnail queue with %s thumbnails", (kind) => {
  it("asks for the cards on screen first, a few at a time, then the nearest of the rest", async () => {
    const h = harness(2, true, kind);
    h.queue.attach(document);
    // Drawn top to bottom: two rows above the screen, the screen, one row below.
    h.draw([["a", 400], ["b", 200], ["c", 0], ["d", 0], ["e", 0], ["f", 100]]);
    h.queue.pump();
    expect(h.ids()).toEqual(["c", "d"]);
    expect(h.queue.inFlight()).toBe(2);
    await h.answer("c");
    expect(h.ids()).toEqual(["c", "d", "e"]);
    await h.answer("d");
    await h.answer("e");
    // Off screen: nearest first, whichever side it is on.
    expect(h.ids()).toEqual(["c", "d", "e", "f", "b"]);
    await h.answer("f");
    await h.answer("b");
    expect(h.ids()).toEqual(["c", "d", "e", "f", "b", "a"]);
    h.queue.detach();
  });

  it("leaves the cards of a hidden view until they are shown", async () => {
    const h = harness(2, true, kind);
    h.queue.attach(document);
    h.draw([["strip1", "hidden"], ["strip2", "hidden"], ["g", 0]]);
    h.queue.pump();
    await h.answer("g");
    expect(h.ids()).toEqual(["g"]);
    h.queue.detach();
  });

  it("never asks for a card scrolled away before its turn", async () => {
    const h = harness(1, true, kind);
    h.queue.attach(document);
    h.draw([["a", 0], ["b", 0], ["c", 0]]);
    h.queue.pump();
    expect(h.ids()).toEqual(["a"]);
    // The list scrolls on: b and c leave the page, x and y come.
    h.draw([["x", 0], ["y", 0]]);
    await h.answer("a");
    await h.answer("x");
    await h.answer("y");
    expect(h.ids()).toEqual(["a", "x", "y"]);
    h.queue.detach();
  });

  it("fills a card when its thumbnail comes, and draws it at once from then on", async () => {
    const h = harness(2, true, kind);
    h.queue.attach(document);
    h.draw([["a", 0]]);
    expect(layer("a").getAttribute("data-thumb-src")).toBe(thumbOf(kind, "a"));
    expect(layer("a").style.backgroundImage).toBe("");
    h.queue.pump();
    await h.answer("a");
    expect(layer("a").style.backgroundImage).toBe(`url("${thumbOf(kind, "a")}")`);
    expect(layer("a").hasAttribute("data-thumb-src")).toBe(false);
    // Drawn again (a scroll back, a rating): filled at the queue's first look, no second request.
    h.draw([["a", 0]]);
    h.queue.pump();
    expect(layer("a").style.backgroundImage).toBe(`url("${thumbOf(kind, "a")}")`);
    expect(h.asked).toHaveLength(1);
    h.queue.detach();
  });

  // Hundreds of screens drawn in the test's document: slow on a busy machine, never stuck.
  it("keeps what the page shows and a margin, not the folder, through a long folder scrolled end to end", async () => {
    const h = harness(6, true, kind);
    h.queue.attach(document);
    const page = 40;
    const photos = THUMB_KEPT_OFF_PAGE * 6;
    // Screen after screen: each page of cards drawn, its thumbnails fetched, then scrolled away.
    for (let first = 0; first < photos; first += page) {
      const ids = Array.from({ length: page }, (_, i) => `p${first + i}`);
      h.draw(ids.map((id) => [id, 0]));
      h.queue.pump();
      for (const id of ids) await h.answer(id);
      // Every card on screen shows its own thumbnail.
      for (const id of ids) expect(layer(id).style.backgroundImage, id).toContain(thumbOf(kind, id));
    }
    expect(h.asked).toHaveLength(photos);
    // A card just scrolled away comes back at once; one far behind is asked for again.
    h.draw([[`p${photos - page - 1}`, 0], ["p0", 0]]);
    h.queue.pump();
    expect(layer(`p${photos - page - 1}`).style.backgroundImage).toContain(thumbOf(kind, `p${photos - page - 1}`));
    expect(h.ids().slice(photos)).toEqual(["p0"]);
    // What the queue still remembers: every card drawn at once, those it knows are filled at
    // its first look and the rest wait their turn.
    const all = Array.from({ length: photos }, (_, i) => `p${i}`);
    h.draw(all.map((id) => [id, 0]));
    h.queue.pump();
    const remembered = all.filter((id) => layer(id).style.backgroundImage !== "").length;
    expect(remembered).toBeLessThanOrEqual(page + THUMB_KEPT_OFF_PAGE + 2);
    expect(remembered).toBeGreaterThanOrEqual(THUMB_KEPT_OFF_PAGE);
    h.queue.detach();
  }, 60_000);

  it("lets a card scrolled out of the page go of its picture, and fills it again when put back", async () => {
    const h = harness(2, true, kind);
    h.queue.attach(document);
    h.draw([["a", 0], ["b", 0]]);
    h.queue.pump();
    await h.answer("a");
    await h.answer("b");
    // Held by the page's script, as the queue's own looks at the page hold the cards.
    const gone = layer("a");
    const moved = layer("b");
    expect(gone.style.backgroundImage).toContain(thumbOf(kind, "a"));
    // A scroll draws other cards; b is moved within the page in the same task.
    h.draw([["c", 0]]);
    document.body.append(moved.closest("[data-at]")!);
    await new Promise((done) => setTimeout(done, 0));
    expect(gone.style.backgroundImage).toBe("");
    expect(gone.hasAttribute("data-thumb-shown")).toBe(false);
    expect(gone.getAttribute("data-thumb-src")).toBe(thumbOf(kind, "a"));
    expect(moved.style.backgroundImage).toContain(thumbOf(kind, "b"));
    // Put back in the page: drawn from what is kept, without asking again.
    document.body.append(gone.closest("[data-at]") ?? gone);
    h.queue.pump();
    expect(gone.style.backgroundImage).toContain(thumbOf(kind, "a"));
    expect(h.ids()).toEqual(["a", "b", "c"]);
    h.queue.detach();
  });

  it("looks at where the cards are once per change of the page, not once per answer", async () => {
    const h = harness(2, true, kind);
    let looks = 0;
    const placement = h.env.placement;
    h.env.placement = (el) => {
      looks++;
      return placement(el);
    };
    h.queue.attach(document);
    // A scene drawn whole: hundreds of cards wait, a few of them on screen.
    h.draw(Array.from({ length: 300 }, (_, i): [string, number] => [`p${i}`, i < 6 ? 0 : i]));
    await new Promise((done) => setTimeout(done, 0)); // the page's change reported
    h.queue.pump();
    expect(looks).toBe(300);
    for (const id of ["p0", "p1", "p2", "p3"]) await h.answer(id);
    expect(h.ids()).toEqual(["p0", "p1", "p2", "p3", "p4", "p5"]);
    expect(looks).toBe(300);
    h.queue.detach();
  });

  it("does not ask again for a thumbnail the desktop could not make", async () => {
    const h = harness(2, true, kind);
    h.queue.attach(document);
    h.draw([["bad", 0]]);
    h.queue.pump();
    await h.answer("bad", false);
    h.draw([["bad", 0]]);
    h.queue.pump();
    expect(h.asked).toHaveLength(1);
    expect(layer("bad").style.backgroundImage).toBe("");
    h.queue.detach();
  });

  it("leaves the page's own requests to the engine a connection", async () => {
    const h = harness(6, true, kind);
    h.queue.attach(document);
    h.draw(Array.from({ length: 10 }, (_, i): [string, number] => [`p${i}`, 0]));
    h.queue.pump();
    const most = kind === "engine" ? ENGINE_THUMB_LOADS : 6;
    expect(h.queue.inFlight()).toBe(most);
    await h.answer("p0");
    expect(h.ids()).toEqual(Array.from({ length: most + 1 }, (_, i) => `p${i}`));
    expect(h.queue.inFlight()).toBe(most);
    h.queue.detach();
  });

  it("calls off the load of a card scrolled away, and asks again when it comes back", async () => {
    const h = harness(1, true, kind);
    h.queue.attach(document);
    h.draw([["a", 0], ["b", 0]]);
    h.queue.pump();
    expect(h.ids()).toEqual(["a"]);
    // Scrolled on before the answer came: a's load makes way for the card now on screen.
    h.draw([["x", 0]]);
    h.queue.pump();
    expect(h.signal("a")?.aborted).toBe(true);
    expect(h.ids()).toEqual(["a", "x"]);
    expect(h.queue.inFlight()).toBe(1);
    // Its late answer fills nothing and keeps nothing.
    await h.answer("a");
    await h.answer("x");
    expect(h.signal("x")?.aborted).toBe(false);
    expect(layer("x").style.backgroundImage).toContain(thumbOf(kind, "x"));
    // Called off is not failed: drawn again, it is asked for again and shown.
    h.draw([["a", 0]]);
    h.queue.pump();
    expect(h.ids()).toEqual(["a", "x", "a"]);
    await h.answer("a");
    expect(layer("a").style.backgroundImage).toContain(thumbOf(kind, "a"));
    h.queue.detach();
  });
});

describe("the thumbnail queue", () => {
  it("queues the engine's thumbnails inside the desktop shell alone", () => {
    const e = photo("e", { engine_thumb_url: engineThumb("e") });
    expect(harness(2, false).queue.urlFor(e)).toBe(engineThumb("e"));
    expect(isQueuedThumbUrl(engineThumb("e"), false)).toBe(false);
    expect(harness(2, true).queue.urlFor(e)).toBe(engineThumb("e"));
    expect(isQueuedThumbUrl(engineThumb("e"), true)).toBe(true);
    const cases: [string, boolean][] = [
      [engineThumb("0b1d-77"), true],
      [`${ENGINE}/assets/a1/thumb`, true],
      [`${ENGINE}/projects/p/assets/a1/preview`, false],
      [`${ENGINE}/projects/p/faces/f/preview`, false],
      [`${ENGINE}/assets/a1/thumbnail`, false],
      [`${ENGINE}/assets/a/b/thumb`, false],
      [`http://127.0.0.1:9/assets/a1/thumb`, false],
      [`${ENGINE}.evil/assets/a1/thumb`, false],
    ];
    expect(cases.map(([url]) => [url, isEngineThumbUrl(url, ENGINE)])).toEqual(cases);
  });

  it("leaves addresses that need no queue as they are", () => {
    const inShell = harness(2, true).queue;
    expect(inShell.urlFor(photo("e", { engine_thumb_url: "http://127.0.0.1:33045/t/e" }))).toBe("http://127.0.0.1:33045/t/e");
    expect(inShell.urlFor(photo("n", { file_path: "" }))).toBe("fallback:n");
    expect(inShell.urlFor(photo("p", { file_path: "/A+B/ảnh #1.jpg" }))).toBe("tavo://localhost/thumb?path=%2FA%2BB%2F%E1%BA%A3nh%20%231.jpg");
    expect(harness(2, false).queue.urlFor(photo("w"))).toBe("fallback:w");
  });

  it("draws a waiting RAW thumbnail turned like its preview, and one per core in flight", () => {
    const bg = thumbBackground(thumbRouteUrl("/s/a.NEF"), 6);
    expect(bg.style).toBe("");
    expect(bg.inner).toContain('class="tavo-rot-bg is-rot-6"');
    expect(bg.inner).toContain('data-thumb-src="tavo://localhost/thumb?path=%2Fs%2Fa.NEF"');
    expect([undefined, 0, 1, 4, 15, 64].map(thumbConcurrency)).toEqual([4, 4, 2, 4, 6, 6]);
  });

  it("judges a card on screen against the window and its scrolling box", () => {
    document.body.innerHTML = `<div id="box"><div id="in"></div><div id="out"></div></div>`;
    const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 200, width: 200, height, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
    const box = document.getElementById("box")!;
    Object.defineProperty(box, "scrollHeight", { get: () => 5000 });
    Object.defineProperty(box, "clientHeight", { get: () => 300 });
    box.getBoundingClientRect = () => rect(100, 300);
    document.getElementById("in")!.getBoundingClientRect = () => rect(350, 100);
    document.getElementById("out")!.getBoundingClientRect = () => rect(520, 100);
    expect(screenPlacement(document.getElementById("in")!)).toEqual({ visible: true, distance: 0 });
    expect(screenPlacement(document.getElementById("out")!)).toEqual({ visible: false, distance: 120 });
    // A card of a hidden view has no box at all.
    document.getElementById("out")!.getBoundingClientRect = () => rect(0, 0);
    expect(screenPlacement(document.getElementById("out")!)).toEqual({ visible: false, distance: Infinity });
  });
});

describe("loading a thumbnail into the web view's image cache", () => {
  /** Images the loader made, each loaded or failed by hand. */
  const made: (HTMLImageElement & { naturalWidth: number })[] = [];
  beforeEach(() => {
    made.length = 0;
    // Called with `new`: the object a constructor returns is what `new` gives.
    vi.stubGlobal("Image", function image() {
      const img = document.createElement("img") as HTMLImageElement & { naturalWidth: number };
      made.push(img);
      return img;
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  const settle = (img: HTMLImageElement & { naturalWidth: number }, how: "load" | "broken" | "error") => {
    Object.defineProperty(img, "naturalWidth", { value: how === "load" ? 512 : 0 });
    img.dispatchEvent(new Event(how === "error" ? "error" : "load"));
  };

  // Whatever the end, the image lets go of its address at once: held by the page's script
  // until the next collection, it would keep the picture's bytes.
  it.each([
    ["a picture that loads", "load", true],
    ["an answer that is no picture", "broken", false],
    ["a failed load", "error", false],
  ] as const)("answers %s, and lets go of it", async (_what, how, expected) => {
    const loading = loadIntoImageCache("tavo://localhost/thumb?path=%2Fa.JPG", new AbortController().signal);
    expect(made[0]!.getAttribute("src")).toBe("tavo://localhost/thumb?path=%2Fa.JPG");
    settle(made[0]!, how);
    await expect(loading).resolves.toBe(expected);
    expect(made[0]!.hasAttribute("src")).toBe(false);
  });

  it("answers false for a load called off, before or while it runs", async () => {
    const before = new AbortController();
    before.abort();
    await expect(loadIntoImageCache("tavo://localhost/thumb?path=%2Fb.JPG", before.signal)).resolves.toBe(false);
    expect(made).toHaveLength(0);
    const during = new AbortController();
    const loading = loadIntoImageCache("tavo://localhost/thumb?path=%2Fc.JPG", during.signal);
    during.abort();
    await expect(loading).resolves.toBe(false);
    expect(made[0]!.hasAttribute("src")).toBe(false);
    // A late answer changes nothing.
    settle(made[0]!, "load");
    await expect(loading).resolves.toBe(false);
  });
});
