// The numeric parameter control: a label, a text field and a range slider whose track shows
// the filled part, from the left or from a neutral point for values that go both ways. The
// options live on the element as data attributes, so binding a page needs nothing else.

import { escapeHtml } from "../core/text";

export interface SliderFieldOptions {
  id: string;
  label?: string;
  min?: number;
  max?: number;
  inputMin?: number;
  inputMax?: number;
  step?: number;
  value?: number;
  defaultValue?: number;
  neutralValue?: number | null;
  unit?: string;
  sliderBg?: string;
  tooltip?: string;
}

const DIM = "rgba(255, 255, 255, 0.10)";
const FILL = "rgba(255, 255, 255, 0.55)";

let sliderLang = "vi";

/** The language of the reset hint: "en" gives English, anything else Vietnamese. */
export function setSliderLanguage(lang: string): void {
  sliderLang = lang;
}

function resetHint(): string {
  return sliderLang === "en" ? "Double-click to reset" : "Nhấp đúp để đặt lại mặc định";
}

const clamp = (value: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, value));

/** The shown value: two decimals at most (trailing zeros dropped) below a step of 1, else whole. */
export function formatSliderValue(value: number, step: number, unit = ""): string {
  const text = step < 1 ? value.toFixed(2).replace(/\.?0+$/, "") : String(Math.round(value));
  return (text === "-0" ? "0" : text) + unit;
}

/** A typed text as a number: everything but digits, ".", "+" and "-" removed; NaN when invalid. */
export function parseSliderText(text: string): number {
  const cleaned = String(text ?? "").replace(/[^0-9.+-]/g, "");
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(cleaned)) return NaN;
  return Number(cleaned);
}

/** The track background: filled from the anchor (neutral point, zero or the minimum) to the value. */
export function sliderTrackBackground(value: number, min: number, max: number, neutral: number | null = null): string {
  const range = Math.max(0.000001, max - min);
  const p = clamp(((value - min) / range) * 100, 0, 100);
  const anchor = neutral !== null && Number.isFinite(neutral) ? neutral : min < 0 && max > 0 ? 0 : min;
  const a = clamp(((anchor - min) / range) * 100, 0, 100);
  if (a > 1 && a < 99) {
    const lo = Math.min(a, p).toFixed(1);
    const hi = Math.max(a, p).toFixed(1);
    return `linear-gradient(to right, ${DIM} 0%, ${DIM} ${lo}%, ${FILL} ${lo}%, ${FILL} ${hi}%, ${DIM} ${hi}%, ${DIM} 100%)`;
  }
  const at = p.toFixed(1);
  return `linear-gradient(to right, ${FILL} 0%, ${FILL} ${at}%, ${DIM} ${at}%, ${DIM} 100%)`;
}

const num = (value: unknown, fallback: number) => {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : fallback;
};

/** The markup of one control. */
export function renderSliderField(options: SliderFieldOptions): string {
  const min = num(options.min, -100);
  const max = num(options.max, 100);
  const inputMin = num(options.inputMin, min);
  const inputMax = num(options.inputMax, max);
  const step = num(options.step, 1) > 0 ? num(options.step, 1) : 1;
  const defaultValue = num(options.defaultValue, 0);
  const neutral = options.neutralValue === null || options.neutralValue === undefined ? null : num(options.neutralValue, NaN);
  const hasNeutral = neutral !== null && Number.isFinite(neutral);
  const unit = options.unit ?? "";
  const bg = options.sliderBg ?? "";
  const value = clamp(num(options.value, 0), inputMin, inputMax);
  const position = clamp(value, min, max);
  const label = options.label ?? "";
  const hint = resetHint();
  const tip = options.tooltip ? `${options.tooltip} · ${hint}` : hint;
  const edited = Math.abs(value - defaultValue) > 0.0001;
  const bipolar = (min < 0 && max > 0) || hasNeutral;
  const track = bg || sliderTrackBackground(position, min, max, hasNeutral ? neutral : null);
  const attr = (name: string, v: unknown) => ` ${name}="${escapeHtml(v)}"`;
  return (
    `<div class="ai-slider-base${bg ? " has-color-track" : ""}"` +
    attr("data-slider-id", options.id) +
    attr("data-min", min) +
    attr("data-max", max) +
    attr("data-input-min", inputMin) +
    attr("data-input-max", inputMax) +
    attr("data-step", step) +
    attr("data-default", defaultValue) +
    attr("data-neutral", hasNeutral ? neutral : "") +
    attr("data-unit", unit) +
    attr("data-slider-bg", bg) +
    `><div class="ai-slider-base-head"><span class="ai-slider-base-label"${attr("data-tooltip", tip)}>${escapeHtml(label)}</span>` +
    `<input type="text" class="ai-slider-base-head-input${edited ? " is-edited" : ""}"${attr("value", formatSliderValue(value, step, unit))}${attr(
      "aria-label",
      label,
    )} spellcheck="false" /></div>` +
    `<div class="ai-slider-base-track${bipolar ? " is-bipolar" : ""}"><input type="range" class="ai-slider-base-input${bg ? " is-gradient-track" : ""}"` +
    attr("min", min) +
    attr("max", max) +
    attr("step", step) +
    attr("value", position) +
    attr("aria-label", label) +
    attr("style", `--bgImg: ${track}`) +
    ` /></div></div>`
  );
}

/** Called with the control's id and its new value; `committed` marks the end of a drag or a typed value. */
export type SliderChange = (id: string, value: number, committed: boolean) => void;

/** Binds every control under root that is not bound yet. */
export function bindSliderFields(root: ParentNode, onChange: SliderChange): void {
  for (const el of Array.from(root.querySelectorAll<HTMLElement>(".ai-slider-base"))) {
    if (el.dataset.sliderBound === "1") continue;
    el.dataset.sliderBound = "1";
    bindOne(el, onChange);
  }
}

function bindOne(el: HTMLElement, onChange: SliderChange): void {
  const d = el.dataset;
  const id = d.sliderId ?? "";
  const min = num(d.min, -100);
  const max = num(d.max, 100);
  const inputMin = num(d.inputMin, min);
  const inputMax = num(d.inputMax, max);
  const step = num(d.step, 1);
  const defaultValue = num(d.default, 0);
  const neutral = d.neutral ? num(d.neutral, NaN) : NaN;
  const unit = d.unit ?? "";
  const fixedBg = d.sliderBg ?? "";
  const text = el.querySelector<HTMLInputElement>(".ai-slider-base-head-input");
  const range = el.querySelector<HTMLInputElement>(".ai-slider-base-input");
  const label = el.querySelector<HTMLElement>(".ai-slider-base-label");
  if (!text || !range) return;
  // Whether the slider got the focus from the keyboard (it then keeps it after a change).
  let keyboardFocus = false;
  let pointerDown = false;

  const tidy = (v: number) => Number(v.toFixed(10));
  const set = (raw: number, lo: number, hi: number, committed: boolean) => {
    const value = tidy(clamp(raw, lo, hi));
    const position = clamp(value, min, max);
    range.value = String(position);
    if (!fixedBg) range.style.setProperty("--bgImg", sliderTrackBackground(position, min, max, Number.isFinite(neutral) ? neutral : null));
    text.value = formatSliderValue(value, step, unit);
    text.classList.toggle("is-edited", Math.abs(value - defaultValue) > 0.0001);
    onChange(id, value, committed);
  };
  const typedValue = () => {
    const parsed = parseSliderText(text.value);
    return Number.isFinite(parsed) ? parsed : Number(range.value);
  };

  range.addEventListener("pointerdown", () => {
    pointerDown = true;
    keyboardFocus = false;
  });
  range.addEventListener("focus", () => {
    keyboardFocus = !pointerDown;
  });
  range.addEventListener("pointerup", () => {
    pointerDown = false;
    range.blur();
  });
  range.addEventListener("input", () => set(Number(range.value), min, max, false));
  range.addEventListener("change", () => {
    set(Number(range.value), min, max, true);
    if (!keyboardFocus) range.blur();
  });
  const reset = () => set(defaultValue, inputMin, inputMax, true);
  range.addEventListener("dblclick", reset);
  label?.addEventListener("dblclick", reset);

  text.addEventListener("change", () => {
    const parsed = parseSliderText(text.value);
    set(Number.isFinite(parsed) ? parsed : defaultValue, inputMin, inputMax, true);
  });
  text.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      text.blur();
      return;
    }
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    event.preventDefault();
    const delta = (event.key === "ArrowUp" ? 1 : -1) * step * (event.shiftKey ? 5 : 1);
    // Not a commit: the field keeps the focus for the next key.
    set(typedValue() + delta, inputMin, inputMax, false);
  });
}
