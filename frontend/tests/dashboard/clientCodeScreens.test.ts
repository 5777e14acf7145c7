import { afterEach, describe, expect, it } from "vitest";
import { $, desktopHandlers, flush, mountApp, photo, studioProject, unmountApps, volume } from "../support/dashboardApp";

afterEach(unmountApps);

const photos = [photo("/S/W/DSC_0341.JPG"), photo("/S/W/DSC_0342.JPG"), photo("/S/W/DSC_0412.JPG")];

async function app(more: Record<string, (args: any) => unknown> = {}) {
  const a = mountApp({
    ...desktopHandlers({ volumes: [volume("Disk", "/")], projects: [studioProject("w", "/S/W", { name: "Wedding" })], scans: { "/S/W": photos }, children: { "/S/W": [] } }),
    ...more,
  });
  await a.shell.start();
  await flush();
  return a;
}

function typeCodes(text: string) {
  const input = $<HTMLInputElement>("#inp-client-raw-codes")!;
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
  input.dispatchEvent(enter);
  return enter;
}

describe("the client code bar", () => {
  it("opens the active project's folder first when none is open, so the toast reports found and missing", async () => {
    const a = await app();
    $("#btn-toggle-project-tools")!.click();
    expect($("#ps-project-tools-drawer")!.classList.contains("is-hidden")).toBe(false);
    const enter = typeCodes("DSC_0341, 0412 417");
    expect(enter.defaultPrevented).toBe(true);
    await flush();
    expect(a.fake.callsOf("parse_client_selection")[0]).toMatchObject({ rawText: "DSC_0341, 0412 417" });
    expect(a.state.activeFolder).toBe("/S/W");
    expect(a.state.clientFilterCodes).toEqual(["DSC_0341", "0412", "417"]);
    expect(a.toasts.at(-1)).toBe("Tìm thấy 2/3 mã, thiếu 1");
    expect($("#btn-toggle-project-tools .tavo-side-badge")!.textContent).toBe("3");
    expect($(".tavo-client-summary")!.textContent).toContain("Tìm thấy 2/3 mã · 2 ảnh");
  });

  it("keeps the previous codes when the text cannot be parsed", async () => {
    const a = await app();
    a.state.clientFilterCodes = ["0341"];
    a.state.showProjectToolsDrawer = true;
    a.shell.store.invalidate();
    a.fake.handlers.parse_client_selection = () => Promise.reject("văn bản quá dài");
    typeCodes("???");
    await flush();
    expect(a.state.clientFilterCodes).toEqual(["0341"]);
    expect(a.toasts.at(-1)).toBe("Không đọc được danh sách mã ảnh: văn bản quá dài");
  });

  it("tells how many codes came when no folder has photos", async () => {
    const a = mountApp(desktopHandlers({ volumes: [volume("Disk", "/")] }));
    await a.shell.start();
    await flush();
    a.state.showProjectToolsDrawer = true;
    a.shell.store.invalidate();
    typeCodes("1 2");
    await flush();
    expect(a.toasts.at(-1)).toBe("Đã nhận 2 mã ảnh khách");
  });

  it("selects the matches in list order and switches to the cull workspace; with no match the button does nothing", async () => {
    const a = await app();
    await a.flow.openFolderInWorkspace("/S/W", "dashboard");
    a.state.clientFilterCodes = ["9999"];
    a.state.showProjectToolsDrawer = true;
    a.shell.store.invalidate();
    const none = $<HTMLButtonElement>("[data-client-pick-all]")!;
    expect(none.disabled).toBe(true);
    none.click();
    expect(a.state.activeWorkspace).toBe("dashboard");

    a.state.clientFilterCodes = ["0412", "341"];
    a.shell.store.invalidate();
    $("[data-client-pick-all]")!.click();
    await flush();
    expect(a.state.activeWorkspace).toBe("cull");
    expect(a.state.selectedPhotoIds).toEqual(["DSC_0341.JPG", "DSC_0412.JPG"]);
    expect(a.state.selectedPhotoId).toBe("DSC_0341.JPG");
    expect(a.toasts.at(-1)).toBe("Đã chọn 2 ảnh khớp mã khách — bấm 1–5 chấm sao hoặc 6–9 gắn nhãn màu");
  });

  it("goes from the cull workspace to the bar with the shortcut and back after Enter, with the filter on", async () => {
    const a = await app();
    await a.flow.openFolderInWorkspace("/S/W", "cull");
    await flush();
    expect(a.state.activeWorkspace).toBe("cull");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "/", bubbles: true, cancelable: true }));
    expect(a.state.activeWorkspace).toBe("dashboard");
    expect(a.state.clientCodeReturnWorkspace).toBe("cull");
    expect(document.activeElement).toBe($("#inp-client-raw-codes"));
    typeCodes("342");
    await flush();
    expect(a.state.activeWorkspace).toBe("cull");
    expect(a.state.clientCodeReturnWorkspace).toBe("");
    expect(a.shell.filteredPhotos().map((p) => p.id)).toEqual(["DSC_0342.JPG"]);

    // Escape in the bar goes back as well; switching tabs by hand forgets the way back.
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "/", bubbles: true, cancelable: true }));
    (document.activeElement as HTMLElement).blur();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    expect(a.state.activeWorkspace).toBe("cull");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "/", bubbles: true, cancelable: true }));
    $("#tab-btn-export")!.click();
    expect(a.state.clientCodeReturnWorkspace).toBe("");
  });

  it("clears the codes and their text", async () => {
    const a = await app();
    await a.flow.openFolderInWorkspace("/S/W", "dashboard");
    a.state.clientFilterCodes = ["0341"];
    a.state.clientRawText = "0341";
    a.state.showProjectToolsDrawer = true;
    a.shell.store.invalidate();
    $("[data-client-filter-clear]")!.click();
    expect([a.state.clientFilterCodes, a.state.clientRawText, a.state.clientRawQuery]).toEqual([[], "", ""]);
    expect(a.toasts.at(-1)).toBe("Đã xoá lọc mã ảnh khách");
    expect($<HTMLInputElement>("#inp-client-raw-codes")!.value).toBe("");
  });
});
