// @vitest-environment node
import { describe, expect, it } from "vitest";
import fc from "fast-check";
import table from "../fixtures/client-selection-codes.json";
import {
  clientCodeSummary,
  matchClientCodes,
  parseClientCodes,
  photoMatchesCodes,
  renderClientCodeChip,
  renderClientCodeSummary,
} from "../../src/core/clientCodes";

describe("client code parser", () => {
  it.each(table.cases.map((c) => [c.input, c.codes] as const))("%j gives %j", (input, codes) => {
    expect(parseClientCodes(input)).toEqual(codes);
  });

  it("never fails and gives only well-formed, distinct codes for any text", () => {
    fc.assert(
      fc.property(fc.string({ unit: "grapheme", maxLength: 200 }), (text) => {
        const codes = parseClientCodes(text);
        expect(new Set(codes).size).toBe(codes.length);
        for (const code of codes) {
          expect(code).toMatch(/^[a-z0-9_-]+$/);
          expect(code).toMatch(/[0-9_-]/);
          if (/^[0-9]+$/.test(code)) expect(code.length).toBeGreaterThanOrEqual(4);
        }
      }),
      { numRuns: 2000 },
    );
  });

  it("reads lists of numbers separated in every supported way", () => {
    fc.assert(
      fc.property(
        fc.array(fc.integer({ min: 100, max: 9999 }), { minLength: 2, maxLength: 12 }),
        fc.constantFrom(", ", "; ", " ", " và ", "\n"),
        (numbers, separator) => {
          const expected = [...new Set(numbers.map((n) => String(n).padStart(4, "0")))];
          expect(parseClientCodes(numbers.join(separator))).toEqual(expected);
        },
      ),
    );
  });
});

describe("client code matcher", () => {
  const photo = (name: string) => ({ id: name, file_name: name, stem: name.replace(/\.[^.]+$/, "") });

  it.each([
    ["DSC_0341.ARW", ["0341"], true],
    ["DSC00341.JPG", ["0341"], true],
    ["IMG_341.CR3", ["0341"], true],
    ["DSC_10341.ARW", ["0341"], false],
    ["DSC_0341.ARW", ["DSC_0341.JPG"], true],
    ["DSC_0341.ARW", ["00341"], true],
    ["IMG_0002.JPG", [], true],
    ["IMG_0002.JPG", ["", " "], false],
    ["IMG_0002.JPG", ["img_0002.jpg"], true],
  ])("%s with %j: %s", (name, codes, expected) => {
    expect(photoMatchesCodes(photo(name), codes)).toBe(expected);
    expect(photoMatchesCodes(name, codes)).toBe(expected);
  });

  it("reports matched photos, found and missing codes in their orders", () => {
    const photos = ["DSC_0341.ARW", "DSC_0341.JPG", "DSC_0500.ARW", "IMG_9.JPG"].map(photo);
    const codes = ["0500", "0341", "0777", "dsc_0009"];
    expect(matchClientCodes(photos, codes)).toEqual({
      matchedIds: ["DSC_0341.ARW", "DSC_0341.JPG", "DSC_0500.ARW"],
      foundCodes: ["0500", "0341"],
      missingCodes: ["0777", "dsc_0009"],
    });
  });

  it("rebuilds its index when the code list changes in place", () => {
    const codes = ["0341"];
    expect(photoMatchesCodes(photo("A_0341.JPG"), codes)).toBe(true);
    codes[0] = "0342";
    expect(photoMatchesCodes(photo("A_0341.JPG"), codes)).toBe(false);
  });
});

describe("client code summary", () => {
  const state = (codes: string[], folder: string, names: string[]) => ({
    clientFilterCodes: codes,
    activeFolder: folder,
    photos: names.map((n) => ({ id: n, file_name: n })),
  });

  it("is null without codes and tells when no folder is open", () => {
    expect(clientCodeSummary(state([], "/S", ["a.jpg"]))).toBeNull();
    const summary = clientCodeSummary(state(["0001", "0002"], "", ["IMG_0001.JPG"]))!;
    expect(summary.hasFolder).toBe(false);
    expect(renderClientCodeSummary(summary, true)).toContain("2 mã · mở một thư mục để đối chiếu");
    expect(renderClientCodeSummary(summary, false)).toContain("2 codes · open a folder to match them");
    expect(renderClientCodeChip(summary, false, true)).toContain("Mã khách 2<");
  });

  it("renders found counts, escaped missing codes and the actions", () => {
    const summary = clientCodeSummary(state(["0001", "<b>x-1"], "/S", ["IMG_0001.JPG"]))!;
    const html = renderClientCodeSummary(summary, true);
    expect(html).toContain("Tìm thấy <b>1/2</b> mã · 1 ảnh");
    expect(html).toContain("Thiếu (1): <code>&lt;b&gt;x-1</code>");
    expect(html).toContain("✓ Chọn 1 ảnh khớp");
    expect(html).toContain("data-client-filter-clear>Xoá lọc");
    expect(html).not.toContain("<b>x-1");
    const chip = renderClientCodeChip(summary, true, false);
    expect(chip).toContain("tavo-client-chip has-missing is-open");
    expect(chip).toContain('aria-expanded="true"');
    expect(chip).toContain("Client 1/2");
    expect(renderClientCodeChip(null, false, true)).toBe("");
  });

  it("disables the selection when nothing matched and praises a full match", () => {
    const none = renderClientCodeSummary(clientCodeSummary(state(["0009"], "/S", ["IMG_0001.JPG"]))!, false);
    expect(none).toContain("data-client-pick-all disabled>✓ No matching photos");
    const all = renderClientCodeSummary(clientCodeSummary(state(["0001"], "/S", ["IMG_0001.JPG"]))!, false);
    expect(all).toContain("All codes found");
  });
});
