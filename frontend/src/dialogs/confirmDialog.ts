// The one confirmation dialog of the page: a modal question with a cancel and a confirm
// button, answered through a promise.

import { escapeHtml, uiText } from "../core/text";

declare const trustedBrand: unique symbol;

/**
 * Markup that the page itself wrote. Only constant templates are wrapped: no text that a user,
 * a file name or a reply could carry ever reaches the dialog unescaped.
 */
export type TrustedMarkup = string & { readonly [trustedBrand]: true };

/** Wraps a constant piece of markup (a template literal without placeholders). */
export function trustedMarkup(strings: TemplateStringsArray): TrustedMarkup {
  if (strings.length !== 1) throw new Error("trusted markup takes no placeholders");
  return strings[0] as TrustedMarkup;
}

export interface ConfirmOptions<T = unknown> {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  extraHTML?: TrustedMarkup;
  /** Reads the answer out of the dialog (its extra fields) when the user confirms. */
  collect?: (overlay: HTMLElement) => T;
  document?: Document;
}

let openCount = 0;

/** Whether a confirmation dialog is on screen (the page's keys stay quiet while it is). */
export function isConfirmDialogShown(): boolean {
  return openCount > 0;
}

export function confirmDialog(options: ConfirmOptions<never>): Promise<boolean>;
export function confirmDialog<T>(options: ConfirmOptions<T> & { collect: (overlay: HTMLElement) => T }): Promise<T | false>;
export function confirmDialog<T>(options: ConfirmOptions<T>): Promise<boolean | T> {
  const doc = options.document ?? globalThis.document;
  const previousFocus = doc.activeElement as HTMLElement | null;
  const overlay = doc.createElement("div");
  overlay.className = "tavo-confirm-overlay";
  const confirmClass = options.danger ? "is-danger" : "is-primary";
  overlay.innerHTML =
    `<div class="tavo-confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="tavo-confirm-title" aria-describedby="tavo-confirm-msg">` +
    `<h2 id="tavo-confirm-title">${escapeHtml(options.title)}</h2>` +
    `<p id="tavo-confirm-msg">${escapeHtml(options.message)}</p>` +
    `${options.extraHTML ?? ""}` +
    `<div class="tavo-confirm-actions">` +
    `<button type="button" data-confirm="0">${escapeHtml(options.cancelLabel || uiText("Cancel", "Huỷ"))}</button>` +
    `<button type="button" data-confirm="1" class="${confirmClass}">${escapeHtml(options.confirmLabel || uiText("OK", "Đồng ý"))}</button>` +
    `</div></div>`;
  doc.body.appendChild(overlay);
  openCount++;

  return new Promise((resolve) => {
    let settled = false;
    const settle = (confirmed: boolean) => {
      if (settled) return;
      settled = true;
      openCount--;
      doc.removeEventListener("keydown", onKey, true);
      const value = confirmed && options.collect ? options.collect(overlay) : confirmed;
      overlay.remove();
      if (previousFocus && typeof previousFocus.focus === "function" && previousFocus.isConnected) previousFocus.focus();
      resolve(value);
    };
    // Caught on the way down, so no other key handler of the page sees the Escape.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
      settle(false);
    };
    doc.addEventListener("keydown", onKey, true);
    overlay.addEventListener("click", (event) => {
      const target = event.target as HTMLElement;
      const button = target.closest?.<HTMLElement>("[data-confirm]");
      if (button) return settle(button.dataset.confirm === "1");
      if (!target.closest?.(".tavo-confirm-dialog")) settle(false);
    });
    overlay.querySelector<HTMLElement>('[data-confirm="1"]')?.focus();
  });
}
