// Windowed rendering of long lists (the scene list, the filmstrip, the photo grid): only the
// rows in view plus a margin exist in the page, and two spacers keep the scroll extent right.
// Lists of up to 40 items are rendered whole.

export type VirtualListMode = "vertical" | "horizontal" | "grid";
export type RenderResult = string | Node | null | undefined | false;
export type ScrollBlock = "start" | "center" | "end" | "nearest";

export interface VirtualListOptions<T> {
  container: HTMLElement;
  mode?: VirtualListMode;
  itemHeight?: number;
  itemWidth?: number;
  getItemHeight?: (columnWidth: number) => number;
  minColWidth?: number;
  gap?: number;
  overscan?: number;
  renderItem: (item: T, index: number) => RenderResult;
  onAfterRender?: (info: { start: number; end: number; items: T[] }) => void;
}

export interface VirtualList<T> {
  setItems(items: T[] | null | undefined, options?: { preserveScroll?: boolean }): void;
  updateVisible(): void;
  forceRenderVisible(): void;
  scrollToIndex(index: number, options?: { block?: ScrollBlock }): void;
  getVisibleRange(): { start: number; end: number };
  /** Draws one item again in place when it is on screen (a rating changed, a thumbnail came):
   * nothing else in the list is touched. Answers whether the item was on screen. */
  updateItem(index: number): boolean;
  destroy(): void;
}

/** Lists up to this long are rendered whole, without spacers. */
export const FULL_RENDER_LIMIT = 40;

const SPACER_CLASSES = ["ps-vlist-spacer-top", "ps-vlist-spacer-bot", "ps-vlist-spacer-left", "ps-vlist-spacer-right"];

interface Measure {
  columns: number;
  unit: number;
  stride: number;
  viewport: number;
  scroll: number;
  startPad: number;
  endPad: number;
  totalUnits: number;
}

function px(value: string | null | undefined): number {
  const n = parseFloat(value ?? "");
  return Number.isFinite(n) ? n : 0;
}

function isSpacer(node: Element): boolean {
  return SPACER_CLASSES.some((c) => node.classList.contains(c));
}

export function createVirtualList<T>(options: VirtualListOptions<T>): VirtualList<T> {
  if (!options || !options.container || typeof (options.container as Partial<HTMLElement>).appendChild !== "function") {
    throw new Error("createVirtualList requires a container element");
  }
  if (typeof options.renderItem !== "function") throw new Error("createVirtualList requires a renderItem function");
  const container = options.container;
  const doc = container.ownerDocument;
  const win = doc.defaultView;
  const mode: VirtualListMode = options.mode === "horizontal" || options.mode === "grid" ? options.mode : "vertical";
  const horizontal = mode === "horizontal";
  const grid = mode === "grid";
  const gap = Math.max(0, Number(options.gap ?? 8) || 0);
  const overscan = Math.max(0, Math.floor(Number(options.overscan ?? (grid ? 2 : 6)) || 0));
  const minColWidth = Math.max(1, Number(options.minColWidth ?? 160) || 160);
  const fixedUnit = Math.max(1, Number(horizontal ? options.itemWidth ?? 80 : options.itemHeight ?? 80) || 1);

  let items: T[] = [];
  let start = 0;
  let end = 0;
  let lastColumns = -1;
  let lastStride = -1;
  // Whether every item of the current list is in the page (the short-list form).
  let allShown = false;
  // Whether the page holds the window start..end drawn from markup, one element per item.
  let textWindow = false;
  let destroyed = false;
  let scheduled = false;

  function measure(): Measure {
    const style = win?.getComputedStyle ? win.getComputedStyle(container) : null;
    const startPad = horizontal ? px(style?.paddingLeft) : px(style?.paddingTop);
    const endPad = horizontal ? px(style?.paddingRight) : px(style?.paddingBottom);
    const crossPads = horizontal
      ? px(style?.paddingTop) + px(style?.paddingBottom)
      : px(style?.paddingLeft) + px(style?.paddingRight);
    const crossSize = Math.max(1, container.clientWidth - crossPads);
    const columns = grid ? Math.max(1, Math.floor((crossSize + gap) / (minColWidth + gap))) : 1;
    let unit = fixedUnit;
    if (grid && typeof options.getItemHeight === "function") {
      const columnWidth = (crossSize - (columns - 1) * gap) / columns;
      const answer = Number(options.getItemHeight(columnWidth));
      if (Number.isFinite(answer) && answer > 0) unit = Math.max(1, Math.round(answer));
    }
    const viewport = horizontal ? container.clientWidth : container.clientHeight;
    const offset = horizontal ? container.scrollLeft : container.scrollTop;
    return {
      columns,
      unit,
      stride: unit + gap,
      viewport,
      scroll: Math.max(0, offset - startPad),
      startPad,
      endPad,
      totalUnits: grid ? Math.ceil(items.length / columns) : items.length,
    };
  }

  // A spacer in a flex column must not shrink: its height is the scroll extent of the rows
  // not drawn.
  function spacer(cls: string, size: number): string {
    if (size <= 0) return "";
    const style = horizontal
      ? `flex:0 0 ${size}px;width:${size}px;height:1px;pointer-events:none`
      : `${grid ? "" : "flex:none;"}height:${size}px;pointer-events:none${grid ? ";grid-column:1 / -1" : ""}`;
    return `<div class="${cls}" aria-hidden="true" style="${style}"></div>`;
  }

  function parse(markup: string): DocumentFragment {
    const template = doc.createElement("template");
    template.innerHTML = markup;
    return template.content;
  }

  const [beforeCls, afterCls] = horizontal
    ? ["ps-vlist-spacer-left", "ps-vlist-spacer-right"]
    : ["ps-vlist-spacer-top", "ps-vlist-spacer-bot"];

  /** Draws the range in full; answers whether it was drawn from markup text alone. */
  function paint(from: number, to: number, before: number, after: number): boolean {
    if (items.length === 0) {
      container.replaceChildren();
      return false;
    }
    const results: RenderResult[] = [];
    let allText = true;
    for (let i = from; i < to; i++) {
      const item = items[i];
      if (item === undefined) break;
      const out = options.renderItem(item, i);
      results.push(out);
      if (typeof out !== "string") allText = false;
    }
    const head = spacer(beforeCls, before);
    const tail = spacer(afterCls, after);
    if (allText) {
      container.innerHTML = head + (results as string[]).join("") + tail;
      return true;
    }
    const fragment = doc.createDocumentFragment();
    if (head) fragment.append(parse(head));
    for (const out of results) {
      if (typeof out === "string") {
        if (out) fragment.append(parse(out));
      } else if (out && typeof out.nodeType === "number") {
        fragment.append(out);
      }
    }
    if (tail) fragment.append(parse(tail));
    container.replaceChildren(fragment);
    return false;
  }

  function setSpacer(cls: string, size: number, atStart: boolean): void {
    container.querySelector(`:scope > .${cls}`)?.remove();
    if (size > 0) container.insertAdjacentHTML(atStart ? "afterbegin" : "beforeend", spacer(cls, size));
  }

  /** A scroll that keeps part of the window moves it instead of drawing it again: the items
   * that stay keep their elements, only those entering are drawn and those leaving removed.
   * Only for windows drawn from markup with one element per item; answers false otherwise,
   * and the caller draws in full. */
  function shift(from: number, to: number, before: number, after: number): boolean {
    if (!textWindow || to <= start || from >= end) return false;
    const shown = itemElements();
    if (shown.length !== end - start) return false;
    const entering = (a: number, b: number): string[] | null => {
      const out: string[] = [];
      for (let i = a; i < b; i++) {
        const item = items[i];
        if (item === undefined) return null;
        const html = options.renderItem(item, i);
        if (typeof html !== "string") return null;
        out.push(html);
      }
      return out;
    };
    const head = entering(from, Math.min(start, to));
    const tail = head && entering(Math.max(end, from), to);
    if (!head || !tail) return false;
    const keptFirst = shown[Math.max(from, start) - start];
    const keptLast = shown[Math.min(to, end) - 1 - start];
    if (!keptFirst || !keptLast) return false;
    for (let i = start; i < from; i++) shown[i - start]?.remove();
    for (let i = to; i < end; i++) shown[i - start]?.remove();
    if (head.length) keptFirst.before(parse(head.join("")));
    if (tail.length) keptLast.after(parse(tail.join("")));
    setSpacer(beforeCls, before, true);
    setSpacer(afterCls, after, false);
    return itemElements().length === to - from;
  }

  function finish(from: number, to: number, columns: number, stride: number): void {
    start = from;
    end = to;
    lastColumns = columns;
    lastStride = stride;
    options.onAfterRender?.({ start, end, items });
  }

  function render(force: boolean): void {
    if (destroyed) return;
    if (items.length <= FULL_RENDER_LIMIT) {
      if (!force && allShown) return;
      paint(0, items.length, 0, 0);
      allShown = true;
      textWindow = false;
      finish(0, items.length, 1, 0);
      return;
    }
    allShown = false;
    const m = measure();
    const visibleUnits = Math.max(1, Math.ceil(m.viewport / m.stride) + 1);
    const first = Math.min(Math.max(Math.floor(m.scroll / m.stride) - overscan, 0), Math.max(0, m.totalUnits - visibleUnits));
    const endUnit = Math.min(m.totalUnits, first + visibleUnits + 2 * overscan);
    const from = grid ? first * m.columns : first;
    const to = grid ? Math.min(items.length, endUnit * m.columns) : endUnit;
    if (!force && from === start && to === end && m.columns === lastColumns && m.stride === lastStride) return;
    const before = first > 0 ? Math.max(0, first * m.stride - gap) : 0;
    const unitsAfter = m.totalUnits - endUnit;
    const after = unitsAfter > 0 ? Math.max(0, unitsAfter * m.stride - gap) : 0;
    const moved = !force && m.columns === lastColumns && m.stride === lastStride && shift(from, to, before, after);
    textWindow = moved || paint(from, to, before, after);
    finish(from, to, m.columns, m.stride);
  }

  function schedule(): void {
    if (destroyed || scheduled) return;
    scheduled = true;
    const run = () => {
      scheduled = false;
      render(false);
    };
    if (typeof win?.requestAnimationFrame === "function") win.requestAnimationFrame(run);
    else setTimeout(run, 16);
  }

  const onScroll = () => schedule();
  container.addEventListener("scroll", onScroll, { passive: true });
  const Observer = (win as (Window & { ResizeObserver?: typeof ResizeObserver }) | null)?.ResizeObserver;
  let observer: ResizeObserver | null = null;
  if (typeof Observer === "function") {
    observer = new Observer(() => schedule());
    observer.observe(container);
  }

  function itemElements(): Element[] {
    return Array.from(container.children).filter((el) => !isSpacer(el));
  }

  function scrollToIndex(index: number, opts: { block?: ScrollBlock } = {}): void {
    if (destroyed || items.length === 0) return;
    const block: ScrollBlock = opts.block ?? "nearest";
    const at = Math.min(Math.max(0, Math.floor(Number(index) || 0)), items.length - 1);
    if (items.length <= FULL_RENDER_LIMIT) {
      const el = itemElements()[at] as HTMLElement | undefined;
      if (el && typeof el.scrollIntoView === "function") {
        el.scrollIntoView(horizontal ? { inline: block, block: "nearest" } : { block });
      }
      return;
    }
    const m = measure();
    if (m.viewport <= 0) return;
    const unitIndex = grid ? Math.floor(at / m.columns) : at;
    const itemStart = m.startPad + unitIndex * m.stride;
    const itemEnd = itemStart + m.unit;
    const extent = m.startPad + m.endPad + (m.totalUnits > 0 ? m.totalUnits * m.stride - gap : 0);
    const current = horizontal ? container.scrollLeft : container.scrollTop;
    let target: number | null;
    if (block === "start") target = itemStart - m.startPad;
    else if (block === "center") target = itemStart - Math.max(0, (m.viewport - m.unit) / 2);
    else if (block === "end") target = itemEnd - m.viewport + m.endPad;
    else if (itemStart < current) target = itemStart - m.startPad;
    else if (itemEnd > current + m.viewport) target = itemEnd - m.viewport + m.endPad;
    else target = null;
    if (target !== null) {
      const clamped = Math.min(Math.max(0, Math.round(target)), Math.max(0, extent - m.viewport));
      if (horizontal) container.scrollLeft = clamped;
      else container.scrollTop = clamped;
    }
    render(false);
  }

  function updateItem(index: number): boolean {
    const item = items[index];
    if (destroyed || index < start || index >= end || item === undefined) return false;
    const shown = itemElements();
    const old = shown[index - start];
    if (shown.length !== end - start || !old) {
      // Items that draw more or less than one element each cannot be matched up: redraw all.
      render(true);
      return true;
    }
    const out = options.renderItem(item, index);
    let next: Node | null = null;
    if (typeof out === "string") {
      const fragment = parse(out);
      if (fragment.childElementCount === 1) next = fragment.firstElementChild;
    } else if (out && typeof out.nodeType === "number" && out.nodeType === 1) {
      next = out;
    }
    if (!next) {
      render(true);
      return true;
    }
    old.replaceWith(next);
    return true;
  }

  return {
    setItems(list, opts = {}) {
      if (destroyed) return;
      items = Array.isArray(list) ? list : [];
      allShown = false;
      textWindow = false;
      if (opts.preserveScroll === false) {
        if (horizontal) container.scrollLeft = 0;
        else container.scrollTop = 0;
      }
      render(true);
    },
    updateVisible: () => render(false),
    forceRenderVisible: () => render(true),
    scrollToIndex,
    getVisibleRange: () => ({ start, end }),
    updateItem,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      container.removeEventListener("scroll", onScroll);
      observer?.disconnect();
      observer = null;
    },
  };
}
