// Two-language texts, the status notice and small text helpers shared by every screen.

export type UiLang = "vi" | "en";

const LANG_KEY = "tavo_ui_lang";

/** The stored interface language; a missing key or unreadable storage means "vi". */
export function storedUiLang(): UiLang {
  try {
    return globalThis.localStorage?.getItem(LANG_KEY) === "en" ? "en" : "vi";
  } catch {
    return "vi";
  }
}

/** Picks the Vietnamese or English text by the stored language, read at each call. */
export function uiText(en: string, vi: string): string {
  return storedUiLang() === "vi" ? vi : en;
}

const GROUPED = { vi: new Intl.NumberFormat("vi-VN"), en: new Intl.NumberFormat("en-US") };

/** A count with the thousands grouped the way the language writes them: 5.000 or 5,000. */
export function countText(n: number, lang: string): string {
  return (lang === "en" ? GROUPED.en : GROUPED.vi).format(n);
}

/**
 * Replaces `{name}` placeholders with the given values. A value taken from an outside record
 * may be an object that refuses conversion: it fills in as the empty text, as `asText` gives.
 */
export function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? asText(values[name]) : whole,
  );
}

/** The message of an error value, else its text form; nothing gives the empty text. */
export function errorMessage(error: unknown): string {
  if (error === null || error === undefined) return "";
  if (typeof error === "object" && "message" in error) {
    const message = error.message;
    if (typeof message === "string") return message;
  }
  // eslint-disable-next-line @typescript-eslint/no-base-to-string -- an error of any kind shows as its own text form
  return String(error);
}

const HTML_ESCAPES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** A value as a number; anything but a number, text or flag is not one (NaN), and never throws. */
export function asNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" || typeof value === "boolean") return Number(value);
  return NaN;
}

/**
 * Any value as text; nothing gives the empty text. Records from outside can carry objects
 * that refuse conversion (a `toString` that is no function): they give the empty text too.
 */
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  try {
    // eslint-disable-next-line @typescript-eslint/no-base-to-string -- the one place any outside value becomes text
    return String(value);
  } catch {
    return "";
  }
}

/** Escapes a value for insertion into HTML text or a quoted attribute. */
export function escapeHtml(value: unknown): string {
  return asText(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c] ?? c);
}

/** Appends "s" to a trimmed word unless it already ends with one. */
export function pluralize(word: string): string {
  const trimmed = String(word ?? "").trim();
  if (!trimmed) return "";
  return /s$/i.test(trimmed) ? trimmed : `${trimmed}s`;
}

export const COLOR_LABELS = ["None", "Red", "Yellow", "Green", "Blue", "Purple"] as const;
export type ColorLabel = (typeof COLOR_LABELS)[number];

/** Any value to one of the six colour labels ("None" for anything unknown). */
export function sanitizeColorLabel(value: unknown): ColorLabel {
  const key = asText(value).trim().toLowerCase();
  const found = COLOR_LABELS.find((label) => label.toLowerCase() === key);
  return found ?? "None";
}

/** 32 lower-case hexadecimal digits from 16 random bytes. */
export function newRandomId(): string {
  const bytes = new Uint8Array(16);
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.getRandomValues === "function") {
    crypto.getRandomValues(bytes);
  } else {
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// ---------------------------------------------------------------- status notice

export const NOTICE_ID = "tavo-status-toast";
export const NOTICE_VISIBLE_MS = 2600;

let noticeTimer: ReturnType<typeof setTimeout> | null = null;

/** Shows a text in the status notice at the top of the window for 2600 ms. */
export function showNotice(text: string): void {
  const el = globalThis.document?.getElementById(NOTICE_ID);
  if (!el) return;
  // The same text again only restarts the timer: rewriting it would repaint the notice.
  if (el.textContent !== text) el.textContent = text;
  el.classList.add("is-visible");
  if (noticeTimer !== null) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    noticeTimer = null;
    el.classList.remove("is-visible");
  }, NOTICE_VISIBLE_MS);
}
