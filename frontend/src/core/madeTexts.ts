// Texts the window shows that the page did not write in the chosen language: those the
// desktop makes (a notice about the engine, a history snapshot's label) and the defaults the
// page itself stored once in the language of that day (a built-in workflow's name, a
// snapshot's default label, a finished run's line). A stored default is known by its text in
// either language and shown in the chosen one; any other stored text is the photographer's
// and stays as typed.

import { fill } from "./text";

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

/** A history snapshot's label as shown. The desktop's own snapshot before a restore is named
 * by its kind, whatever language its label was stored in. */
export function snapshotLabelText(kind: string, label: string, lang: Lang): string {
  if (kind === "pre_restore") return pick(lang, "Before restore", "Trước khi khôi phục");
  return defaultIn(DEFAULT_SNAPSHOT_LABELS, label, lang) ?? label;
}

// The desktop's notice for a port another user's program holds (its engine's start), with
// the port, the account, the product, the setting and an example value.
const HELD_PORT =
  /^Cổng (\d+) đang bị chương trình của người dùng khác \((.*)\) giữ, nên (.+?) không khởi động engine bên cạnh nó\. Hãy chọn cổng khác bằng biến môi trường (\S+) \(từ 1024 đến 65535, ví dụ (\S+)\) rồi mở lại (.+?)\.$/s;

/** A notice the desktop made, in the chosen language; a text it does not know stays. */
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
