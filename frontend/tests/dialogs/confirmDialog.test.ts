import { afterEach, describe, expect, it } from "vitest";
import { confirmDialog, isConfirmDialogShown, trustedMarkup } from "../../src/dialogs/confirmDialog";

afterEach(() => {
  document.body.innerHTML = "";
});

const $ = (s: string) => document.querySelector<HTMLElement>(s);

describe("the confirmation dialog", () => {
  it.each([
    ["the confirm button", () => $('[data-confirm="1"]')!.click(), true],
    ["the cancel button", () => $('[data-confirm="0"]')!.click(), false],
    ["a click on the overlay", () => $(".tavo-confirm-overlay")!.click(), false],
    ["Escape", () => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })), false],
  ])("settles on %s, removes itself and gives the focus back", async (_name, act, expected) => {
    document.body.innerHTML = '<button id="before">x</button>';
    $("#before")!.focus();
    const answer = confirmDialog({ title: "T", message: "M", confirmLabel: "Yes", danger: true });
    expect(isConfirmDialogShown()).toBe(true);
    expect(document.activeElement).toBe($('[data-confirm="1"]'));
    expect($('[data-confirm="1"]')!.className).toBe("is-danger");
    act();
    expect(await answer).toBe(expected);
    expect($(".tavo-confirm-overlay")).toBeNull();
    expect(isConfirmDialogShown()).toBe(false);
    expect(document.activeElement).toBe($("#before"));
  });

  it("keeps Escape from the page's own key handlers and ignores clicks inside the dialog", async () => {
    let pageSaw = 0;
    window.addEventListener("keydown", () => pageSaw++);
    const answer = confirmDialog({ title: "T", message: "M" });
    $("#tavo-confirm-msg")!.click();
    expect($(".tavo-confirm-overlay")).not.toBeNull();
    $('[data-confirm="1"]')!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    expect(await answer).toBe(false);
    expect(pageSaw).toBe(0);
    expect($('[data-confirm="0"]')).toBeNull();
  });

  it("escapes the texts, holds only trusted extra markup and collects from it on confirm", async () => {
    const answer = confirmDialog({
      title: '<img src=x onerror="1">',
      message: "<b>bold</b>",
      cancelLabel: "Thôi",
      extraHTML: trustedMarkup`<label><input type="checkbox" id="opt" checked> Also</label>`,
      collect: (overlay) => ({ also: (overlay.querySelector("#opt") as HTMLInputElement).checked }),
    });
    expect($("#tavo-confirm-title")!.textContent).toBe('<img src=x onerror="1">');
    expect($("#tavo-confirm-title img")).toBeNull();
    expect($("#tavo-confirm-msg b")).toBeNull();
    expect($('[data-confirm="0"]')!.textContent).toBe("Thôi");
    expect($('[data-confirm="1"]')!.className).toBe("is-primary");
    $('[data-confirm="1"]')!.click();
    expect(await answer).toEqual({ also: true });
    expect(() => (trustedMarkup as unknown as (s: TemplateStringsArray, ...v: unknown[]) => string)(["a", "b"] as unknown as TemplateStringsArray, "x")).toThrow();
  });
});
