import { describe, expect, it } from "vitest";
import { batchSnapshotLabel, desktopNoticeText, snapshotLabelText, storedHandoffText, storedRunLineText, workflowNameText } from "../../src/core/madeTexts";
import { builtInWorkflows } from "../../src/core/workflows";

describe("texts made outside the page, in the chosen language", () => {
  it("shows a built-in workflow's stored name in either language and a typed name as typed", () => {
    const vi = builtInWorkflows("vi").map((w) => w.name);
    const en = builtInWorkflows("en").map((w) => w.name);
    expect(vi.map((n) => workflowNameText(n, "en"))).toEqual(en);
    expect(en.map((n) => workflowNameText(n, "vi"))).toEqual(vi);
    expect(vi.map((n) => workflowNameText(n, "vi"))).toEqual(vi);
    for (const typed of ["Chọn ảnh cưới", "Copy originals + .XMP (copy)", ""]) expect(workflowNameText(typed, "en")).toBe(typed);
  });

  it("names the safety snapshot before a restore by its kind, and the default labels in the chosen language", () => {
    expect(snapshotLabelText("pre_restore", "Trước khi khôi phục", "en")).toBe("Before restore");
    expect(snapshotLabelText("pre_restore", "", "vi")).toBe("Trước khi khôi phục");
    expect(snapshotLabelText("manual", "Mốc lưu thủ công", "en")).toBe("Manual checkpoint");
    expect(snapshotLabelText("manual", "Manual checkpoint", "vi")).toBe("Mốc lưu thủ công");
    expect(snapshotLabelText("manual", "Trước khi gửi khách", "en")).toBe("Trước khi gửi khách");
  });

  it("makes the batch snapshots' labels in the chosen language and shows a stored one in either", () => {
    expect(batchSnapshotLabel("sprayCan", 5000, "en")).toBe("Before Spray Can 5,000 photos");
    expect(batchSnapshotLabel("sprayCan", 5000, "vi")).toBe("Trước khi Spray Can 5.000 ảnh");
    expect(batchSnapshotLabel("rate", 12, "en")).toBe("Before rating 12 photos");
    expect(batchSnapshotLabel("readXmp", 4, "en")).toBe("Before reading .XMP (4 photos)");
    const cases: [string, string, string][] = [
      ["Trước khi Spray Can 21 ảnh", "en", "Before Spray Can 21 photos"],
      ["Trước khi chấm 1.306 ảnh", "en", "Before rating 1,306 photos"],
      ["Trước khi đọc .XMP (4 ảnh)", "en", "Before reading .XMP (4 photos)"],
      ["Before rating 1,306 photos", "vi", "Trước khi chấm 1.306 ảnh"],
      ["Before Spray Can 21 photos", "en", "Before Spray Can 21 photos"],
      // A label the photographer typed that only starts like one of the window's stays.
      ["Trước khi chấm 5 ảnh cho cô dâu", "en", "Trước khi chấm 5 ảnh cho cô dâu"],
      ["Before rating many photos", "vi", "Before rating many photos"],
    ];
    for (const [stored, lang, shown] of cases) expect(snapshotLabelText("pre_batch", stored, lang)).toBe(shown);
  });

  it("puts the desktop's held-port notice into English, every value kept", () => {
    // The text the desktop makes (desktop/engine/engine_child.cpp).
    const notice =
      "Cổng 33045 đang bị chương trình của người dùng khác (anna) giữ, nên Tavo Raw không khởi động engine bên cạnh nó. " +
      "Hãy chọn cổng khác bằng biến môi trường TAVO_ENGINE_PORT (từ 1024 đến 65535, ví dụ TAVO_ENGINE_PORT=33046) rồi mở lại Tavo Raw.";
    expect(desktopNoticeText(notice, "en")).toBe(
      "Port 33045 is held by a program of another user (anna), so Tavo Raw does not start its engine beside it. " +
        "Choose another port with the environment variable TAVO_ENGINE_PORT (1024 to 65535, for example TAVO_ENGINE_PORT=33046) and open Tavo Raw again.",
    );
    expect(desktopNoticeText(notice.replace("(anna)", "(không rõ tên)"), "en")).toContain("(name unknown)");
    expect(desktopNoticeText(notice, "vi")).toBe(notice);
    expect(desktopNoticeText("Engine missing", "en")).toBe("Engine missing");
  });

  it("reads a run's line stored as Vietnamese text into English", () => {
    expect(storedRunLineText("Chép file gốc + .XMP: 73 tệp · 73 .xmp", "en")).toBe("Copy originals + .XMP: 73 files · 73 .xmp");
    expect(storedRunLineText("Chọn: 12 ảnh · 2 ảnh lỗi", "en")).toBe("Chọn: 12 photos · 2 failed");
    expect(storedRunLineText("Chép file gốc + .XMP: 73 tệp", "vi")).toBe("Chép file gốc + .XMP: 73 tệp");
  });

  it("reads a hand-off's status a run stored in Vietnamese into English, names as they were", () => {
    const cases: [string, string][] = [
      [
        "Đã ghi 12 file màu .XMP; Không tìm thấy ứng dụng Adobe Lightroom Classic trên máy này",
        "Wrote 12 colour .XMP files; Adobe Lightroom Classic was not found on this computer",
      ],
      ["Không tìm thấy ứng dụng Adobe Photoshop trên máy này", "Adobe Photoshop was not found on this computer"],
      ["Không còn ảnh nào trên ổ để chuyển sang Tavo Retouch", "None of the photos is still on the disk to send to Tavo Retouch"],
      ['Đã ghi 3 file màu .XMP; Không rõ ứng dụng đích "Ảnh Lab"', 'Wrote 3 colour .XMP files; Unknown app "Ảnh Lab"'],
      // Words the page does not know stay as they came.
      ["Đã ghi 3 file màu .XMP; gio: lỗi lạ", "Wrote 3 colour .XMP files; gio: lỗi lạ"],
      ["Adobe Photoshop was not found on this computer", "Adobe Photoshop was not found on this computer"],
    ];
    for (const [stored, english] of cases) {
      expect(storedHandoffText(stored, "en")).toBe(english);
      expect(storedHandoffText(stored, "vi")).toBe(stored);
    }
  });
});
