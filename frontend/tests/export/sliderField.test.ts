// The slider control: its formatting, its track fill, its markup and how it answers the
// pointer, the keyboard and typed text.

import { afterEach, describe, expect, it } from "vitest";
import {
  bindSliderFields,
  formatSliderValue,
  parseSliderText,
  renderSliderField,
  setSliderLanguage,
  sliderTrackBackground,
  type SliderFieldOptions,
} from "../../src/export/sliderField";

function mount(options: SliderFieldOptions) {
  const root = document.createElement("div");
  root.innerHTML = renderSliderField(options);
  document.body.appendChild(root);
  const changes: [string, number, boolean][] = [];
  bindSliderFields(root, (id, value, committed) => changes.push([id, value, committed]));
  const text = root.querySelector<HTMLInputElement>(".ai-slider-base-head-input")!;
  const range = root.querySelector<HTMLInputElement>(".ai-slider-base-input")!;
  return { root, text, range, changes };
}

afterEach(() => {
  document.body.innerHTML = "";
  setSliderLanguage("vi");
});

describe("slider values", () => {
  it.each([
    [0.75, 0.05, "", "0.75"],
    [1.5, 0.1, "×", "1.5×"],
    [2, 0.5, " MP", "2 MP"],
    [0.1 + 0.2, 0.1, "", "0.3"],
    [95.4, 1, "%", "95%"],
    [-0.001, 0.1, "", "0"],
  ])("shows %s with step %s and unit %j as %j", (value, step, unit, shown) => {
    expect(formatSliderValue(value, step, unit)).toBe(shown);
  });

  it.each([
    ["1,5 mm", 15],
    ["-12.5", -12.5],
    ["+3 px", 3],
    ["abc", NaN],
    ["1.2.3", NaN],
    ["", NaN],
  ])("reads the typed text %j as %s", (text, value) => {
    expect(parseSliderText(text)).toBe(value);
  });
});

describe("slider track", () => {
  it("fills a bipolar range from its zero to the value", () => {
    const bg = sliderTrackBackground(30, -100, 100);
    expect(bg).toBe(
      "linear-gradient(to right, rgba(255, 255, 255, 0.10) 0%, rgba(255, 255, 255, 0.10) 50.0%, rgba(255, 255, 255, 0.55) 50.0%, rgba(255, 255, 255, 0.55) 65.0%, rgba(255, 255, 255, 0.10) 65.0%, rgba(255, 255, 255, 0.10) 100%)",
    );
    // Below zero the fill runs from the value up to the anchor.
    expect(sliderTrackBackground(-50, -100, 100)).toContain("0.10) 25.0%, rgba(255, 255, 255, 0.55) 25.0%, rgba(255, 255, 255, 0.55) 50.0%");
  });

  it("fills from the left when the anchor sits at an end, and from a neutral point when given", () => {
    expect(sliderTrackBackground(95, 50, 100)).toBe(
      "linear-gradient(to right, rgba(255, 255, 255, 0.55) 0%, rgba(255, 255, 255, 0.55) 90.0%, rgba(255, 255, 255, 0.10) 90.0%, rgba(255, 255, 255, 0.10) 100%)",
    );
    expect(sliderTrackBackground(6500, 2000, 12000, 5000)).toContain("0.55) 30.0%, rgba(255, 255, 255, 0.55) 45.0%");
    // A zero-width range does not divide by zero.
    expect(sliderTrackBackground(5, 5, 5)).not.toContain("NaN");
  });
});

describe("slider markup", () => {
  it("shows a typed value beyond the slider range with the slider at its end", () => {
    const { text, range, root } = mount({ id: "size", label: "Size", min: 0, max: 100, inputMax: 500, value: 250 });
    expect(text.value).toBe("250");
    expect(range.value).toBe("100");
    expect(text.classList.contains("is-edited")).toBe(true);
    const el = root.querySelector<HTMLElement>(".ai-slider-base")!;
    expect(el.dataset.inputMax).toBe("500");
    expect(root.querySelector(".ai-slider-base-track")!.classList.contains("is-bipolar")).toBe(false);
  });

  it("marks bipolar and fixed-background controls and names the reset in the interface language", () => {
    const bipolar = mount({ id: "ev", label: "EV", tooltip: "Exposure" });
    expect(bipolar.root.querySelector(".ai-slider-base-track")!.classList.contains("is-bipolar")).toBe(true);
    expect(bipolar.root.querySelector(".ai-slider-base-label")!.getAttribute("data-tooltip")).toBe("Exposure · Nhấp đúp để đặt lại mặc định");
    expect(bipolar.text.classList.contains("is-edited")).toBe(false);
    setSliderLanguage("en");
    const fixed = mount({ id: "t", label: "<b>", min: 0, max: 10, sliderBg: "linear-gradient(red, blue)" });
    expect(fixed.root.querySelector(".ai-slider-base")!.classList.contains("has-color-track")).toBe(true);
    expect(fixed.range.classList.contains("is-gradient-track")).toBe(true);
    expect(fixed.range.getAttribute("style")).toBe("--bgImg: linear-gradient(red, blue)");
    expect(fixed.root.querySelector(".ai-slider-base-label")!.getAttribute("data-tooltip")).toBe("Double-click to reset");
    expect(fixed.root.querySelector("b")).toBeNull();
    expect(fixed.root.querySelector(".ai-slider-base-label")!.textContent).toBe("<b>");
  });
});

describe("slider behaviour", () => {
  it("reads typed text without its unit and comma, keeping it within the typed range", () => {
    const { text, range, changes } = mount({ id: "d", label: "D", min: 0, max: 10, step: 0.1, unit: " mm" });
    text.value = "1,5 mm";
    text.dispatchEvent(new Event("change"));
    expect(changes.at(-1)).toEqual(["d", 10, true]);
    // 15 lies beyond the typed range 0-10, so it is held at 10.
    const wide = mount({ id: "w", label: "W", min: 0, max: 10, inputMax: 100, step: 0.1, unit: " mm" });
    wide.text.value = "1,5 mm";
    wide.text.dispatchEvent(new Event("change"));
    expect(wide.changes.at(-1)).toEqual(["w", 15, true]);
    expect(wide.text.value).toBe("15 mm");
    expect(wide.range.value).toBe("10");
    text.value = "nonsense";
    text.dispatchEvent(new Event("change"));
    expect(changes.at(-1)).toEqual(["d", 0, true]);
    expect(range.value).toBe("0");
  });

  it("steps with the arrow keys, five steps with Shift, from the typed value", () => {
    const { text, changes } = mount({ id: "mp", label: "MP", min: 0.5, max: 100, step: 0.5, value: 12, defaultValue: 12 });
    const key = (k: string, shiftKey = false) => {
      const event = new KeyboardEvent("keydown", { key: k, shiftKey, cancelable: true });
      text.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(key("ArrowUp", true)).toBe(true);
    expect(changes.at(-1)).toEqual(["mp", 14.5, false]);
    expect(text.value).toBe("14.5");
    key("ArrowDown");
    expect(changes.at(-1)?.[1]).toBe(14);
    text.value = "x";
    key("ArrowUp");
    // Not a number: the slider's value is the base.
    expect(changes.at(-1)?.[1]).toBe(14.5);
  });

  it("follows the slider while dragging, commits on release and resets on a double click", () => {
    const { text, range, root, changes } = mount({ id: "q", label: "Quality", min: 50, max: 100, value: 80, defaultValue: 95, unit: "%" });
    range.value = "60";
    range.dispatchEvent(new Event("input"));
    expect(changes.at(-1)).toEqual(["q", 60, false]);
    expect(text.value).toBe("60%");
    expect(range.style.getPropertyValue("--bgImg")).toContain("20.0%");
    range.dispatchEvent(new Event("change"));
    expect(changes.at(-1)).toEqual(["q", 60, true]);
    root.querySelector(".ai-slider-base-label")!.dispatchEvent(new MouseEvent("dblclick"));
    expect(changes.at(-1)).toEqual(["q", 95, true]);
    expect(text.classList.contains("is-edited")).toBe(false);
    range.value = "70";
    range.dispatchEvent(new Event("input"));
    range.dispatchEvent(new MouseEvent("dblclick"));
    expect(range.value).toBe("95");
  });

  it("binds each control once however often its root is bound", () => {
    const { root, range, changes } = mount({ id: "x", label: "X" });
    bindSliderFields(root, () => undefined);
    range.value = "5";
    range.dispatchEvent(new Event("input"));
    expect(changes).toHaveLength(1);
  });
});
