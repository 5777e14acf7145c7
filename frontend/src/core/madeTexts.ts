// Texts the window shows that were not written in the language chosen now. The desktop
// makes its texts in the language each call names, so only those made or stored before the
// choice changed are left: a notice about the engine given before, a history snapshot's
// label, and the defaults the page itself stored once in the language of that day (a
// built-in workflow's name, a snapshot's default label, a finished run's line). A stored
// default is known by its text in either language and shown in the chosen one; any other
// stored text is the photographer's and stays as typed.

import { countText, fill } from "./text";

type Lang = string;

const pick = (lang: Lang, en: string, vi: string) => (lang === "vi" ? vi : en);

/** The built-in workflows' names, in the order `builtInWorkflows` makes them. */
export const BUILT_IN_WORKFLOW_NAMES: readonly { en: string; vi: string }[] = [
  { en: "Copy originals + .XMP", vi: "Chép file gốc + .XMP" },
  { en: "Open in Lightroom Classic", vi: "Mở trong Lightroom Classic" },
];

/** The labels the window gives snapshots nobody named. */
const DEFAULT_SNAPSHOT_LABELS: readonly { en: string; vi: string }[] = [
  { en: "Manual checkpoint", vi: "Mốc lưu thủ công" },
  { en: "Before restore", vi: "Trước khi khôi phục" },
];

function defaultIn(list: readonly { en: string; vi: string }[], stored: string, lang: Lang): string | null {
  const found = list.find((d) => d.en === stored || d.vi === stored);
  return found ? pick(lang, found.en, found.vi) : null;
}

/** A workflow's name as shown: a built-in name in the chosen language, any other as typed. */
export function workflowNameText(name: string, lang: Lang): string {
  return defaultIn(BUILT_IN_WORKFLOW_NAMES, name, lang) ?? name;
}

/** The safety snapshots the window takes before a change of many photos at once. */
export const BATCH_SNAPSHOT_LABELS = {
  rate: { en: "Before rating {count} photos", vi: "Trước khi chấm {count} ảnh" },
  sprayCan: { en: "Before Spray Can {count} photos", vi: "Trước khi Spray Can {count} ảnh" },
  readXmp: { en: "Before reading .XMP ({count} photos)", vi: "Trước khi đọc .XMP ({count} ảnh)" },
} as const;

/** The label of a safety snapshot before a change of `count` photos, in the chosen language. */
export function batchSnapshotLabel(kind: keyof typeof BATCH_SNAPSHOT_LABELS, count: number, lang: Lang): string {
  const texts = BATCH_SNAPSHOT_LABELS[kind];
  return fill(pick(lang, texts.en, texts.vi), { count: countText(count, lang) });
}

const escapeForPattern = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Each batch label of either language, its count (grouped either way) in the one group.
const STORED_BATCH_LABELS = Object.values(BATCH_SNAPSHOT_LABELS).flatMap((texts) =>
  [texts.en, texts.vi].map((template) => {
    const [before, after] = template.split("{count}").map((part) => escapeForPattern(part ?? ""));
    return { texts, pattern: new RegExp(`^${before}(\\d{1,3}(?:[.,]\\d{3})*|\\d+)${after}$`) };
  }),
);

/** A history snapshot's label as shown. The desktop's own snapshot before a restore is named
 * by its kind, whatever language its label was stored in; the window's batch labels and
 * defaults are shown in the chosen language; a label the photographer typed stays. */
export function snapshotLabelText(kind: string, label: string, lang: Lang): string {
  if (kind === "pre_restore") return pick(lang, "Before restore", "Trước khi khôi phục");
  for (const { texts, pattern } of STORED_BATCH_LABELS) {
    const m = pattern.exec(label);
    if (m) return fill(pick(lang, texts.en, texts.vi), { count: countText(Number(m[1]!.replace(/[.,]/g, "")), lang) });
  }
  return defaultIn(DEFAULT_SNAPSHOT_LABELS, label, lang) ?? label;
}

// The desktop's notice for a port another user's program holds (its engine's start), with
// the port, the account, the product, the setting and an example value.
const HELD_PORT =
  /^Cổng (\d+) đang bị chương trình của người dùng khác \((.*)\) giữ, nên (.+?) không khởi động engine bên cạnh nó\. Hãy chọn cổng khác bằng biến môi trường (\S+) \(từ 1024 đến 65535, ví dụ (\S+)\) rồi mở lại (.+?)\.$/s;

/** A notice the desktop made (in the language of its day), in the chosen language; a text it
 * does not know stays. */
export function desktopNoticeText(text: string, lang: Lang): string {
  if (lang === "vi") return text;
  const held = HELD_PORT.exec(text);
  if (held) {
    const [, port, holder, product, variable, example] = held;
    return fill(
      "Port {port} is held by a program of another user ({holder}), so {product} does not start its engine beside it. " +
        "Choose another port with the environment variable {variable} (1024 to 65535, for example {example}) and open {product} again.",
      { port: port!, holder: holder === "không rõ tên" ? "name unknown" : holder!, product: product!, variable: variable!, example: example! },
    );
  }
  return text;
}

/** What a finished run did, as stored with it, for its line in any language. */
export interface RunCounts {
  exported: number;
  xmp: number;
  metadata: number;
  moved: number;
  matched: number;
}

/** The counting part of a run's line: "73 files · 73 .xmp". */
export function runCountsText(counts: RunCounts, lang: Lang): string {
  const parts: string[] = [];
  if (counts.exported) parts.push(fill(pick(lang, "{n} files", "{n} tệp"), { n: counts.exported }));
  if (counts.xmp) parts.push(`${counts.xmp} .xmp`);
  if (counts.metadata) parts.push(`${counts.metadata} EXIF/IPTC`);
  if (counts.moved) parts.push(fill(pick(lang, "{n} moved to _Thung_Rac", "{n} ảnh vào _Thung_Rac"), { n: counts.moved }));
  return parts.length ? parts.join(" · ") : fill(pick(lang, "{n} photos", "{n} ảnh"), { n: counts.matched });
}

// The parts of a run's line as the window wrote them in Vietnamese, before runs kept their
// result, with their English.
const STORED_RUN_PARTS: [RegExp, string][] = [
  [/^(\d+) tệp$/, "{n} files"],
  [/^(\d+) ảnh vào _Thung_Rac$/, "{n} moved to _Thung_Rac"],
  [/^(\d+) ảnh lỗi$/, "{n} failed"],
  [/^(\d+) ảnh dùng JPEG nhúng \(chưa áp màu\)$/, "{n} from the camera's embedded JPEG (no colour applied)"],
  [/^(\d+) ảnh$/, "{n} photos"],
];

/** A run's line stored as text: the built-in workflow's name and the counts in the chosen
 * language, any other words as they were. */
export function storedRunLineText(line: string, lang: Lang): string {
  const colon = line.indexOf(": ");
  if (colon < 0) return line;
  const name = workflowNameText(line.slice(0, colon), lang);
  const parts = line
    .slice(colon + 2)
    .split(" · ")
    .map((part) => {
      if (lang === "vi") return part;
      for (const [pattern, en] of STORED_RUN_PARTS) {
        const m = pattern.exec(part);
        if (m) return fill(en, { n: m[1]! });
      }
      return part;
    });
  return `${name}: ${parts.join(" · ")}`;
}

// The desktop's words for a hand-off to an editor as runs stored them before the desktop
// spoke the chosen language, with their English.
const STORED_HANDOFF_PARTS: [RegExp, string][] = [
  [/^Đã ghi (\d+) file màu \.XMP; /, "Wrote {1} colour .XMP files; "],
  [/^Không tìm thấy ứng dụng (.+) trên máy này$/, "{1} was not found on this computer"],
  [/^Không còn ảnh nào trên ổ để chuyển sang (.+)$/, "None of the photos is still on the disk to send to {1}"],
  [/^Không rõ ứng dụng đích "(.*)"$/, 'Unknown app "{1}"'],
  [/^Không tìm thấy ảnh hay thư mục nào để mở trong trình quản lý tệp$/, "No photo or folder found to open in the file manager"],
];

/** A hand-off's status kept with a stored run, in the chosen language where the desktop's
 * words are known; names in it (the app, the photographer's) stay as they were. */
export function storedHandoffText(text: string, lang: Lang): string {
  if (lang === "vi") return text;
  let rest = text;
  let out = "";
  for (const [pattern, en] of STORED_HANDOFF_PARTS) {
    const m = pattern.exec(rest);
    if (!m) continue;
    const english = en.replace(/\{1\}/g, m[1] ?? "");
    if (pattern.source.endsWith("$")) return out + english;
    out += english;
    rest = rest.slice(m[0].length);
  }
  return out + rest;
}
