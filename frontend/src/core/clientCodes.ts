// Client photo codes: reading a client's free-text selection ("lấy tấm 341, 342 và 350")
// into code stems, matching them against the open folder's photos, and the summary markup.

import { escapeHtml } from "./text";

const COUNT_NOUNS = new Set(["tấm", "tam", "ảnh", "bức", "buc", "hình", "hinh", "pic", "pics", "photo", "photos", "file", "files"]);
const TIME_WORDS = new Set(["năm", "nam", "ngày", "ngay", "tháng", "thang", "year", "lúc", "luc", "giờ", "gio"]);
const PHOTO_NOUNS = new Set([
  "ảnh", "anh", "tấm", "tam", "hình", "hinh", "bức", "buc", "mã", "ma",
  "photo", "photos", "pic", "pics", "file", "files", "img",
]);
const CONJUNCTIONS = new Set(["và", "va", "and", "với", "voi", "hoặc", "hoac", "or", "&"]);
const EXTENSIONS = ["arw", "cr3", "cr2", "nef", "raf", "dng", "orf", "rw2", "jpg", "jpeg", "png", "webp", "heic", "tiff", "tif"];
const YEAR_MIN = 2015;
const YEAR_MAX = 2035;

const SEPARATORS = /[\s,;:()[\]"'!?\u201c\u201d]+/u;

function trimDots(text: string): string {
  return text.replace(/^\.+|\.+$/g, "");
}

function word(token: string | undefined): string {
  return token === undefined ? "" : trimDots(token).normalize("NFC").toLowerCase();
}

function stripExtension(stem: string): { stem: string; stripped: boolean } {
  const dot = stem.lastIndexOf(".");
  if (dot >= 0 && EXTENSIONS.includes(stem.slice(dot + 1))) return { stem: stem.slice(0, dot), stripped: true };
  return { stem, stripped: false };
}

interface Candidate {
  position: number;
  stem: string;
  numeric: boolean;
  marked: boolean;
}

/** The codes named in a free text, in order of first appearance, without duplicates. */
export function parseClientCodes(text: string): string[] {
  const tokens = String(text ?? "")
    .split(SEPARATORS)
    .filter((t) => trimDots(t).length > 0);
  const candidates: (Candidate | null)[] = tokens.map((token, position) => {
    const hashed = token.startsWith("#");
    const lowered = trimDots(token.replace(/^#+/, "")).normalize("NFC").toLowerCase();
    const { stem, stripped } = stripExtension(lowered);
    if (!stem || !/^[a-z0-9_-]+$/.test(stem) || !/[0-9_-]/.test(stem)) return null;
    const numeric = /^[0-9]+$/.test(stem);
    let marked = hashed || stripped;
    if (numeric && !marked) {
      if (COUNT_NOUNS.has(word(tokens[position + 1])) || TIME_WORDS.has(word(tokens[position - 1]))) return null;
      marked = PHOTO_NOUNS.has(word(tokens[position - 1]));
    }
    return { position, stem, numeric, marked };
  });
  const present = candidates.filter((c): c is Candidate => c !== null);
  const listContext = present.filter((c) => c.numeric && !c.marked).length >= 2;
  const wholeText = present.length === tokens.length;
  const isCandidate = (i: number) => i >= 0 && i < tokens.length && candidates[i] !== null;
  const neighbourOn = (i: number, step: number) =>
    isCandidate(i + step) || (CONJUNCTIONS.has(word(tokens[i + step])) && isCandidate(i + 2 * step));
  const codes: string[] = [];
  for (const c of present) {
    let code = c.stem;
    if (c.numeric && c.stem.length <= 4) {
      const year = c.stem.length === 4 && Number(c.stem) >= YEAR_MIN && Number(c.stem) <= YEAR_MAX;
      const hasNeighbour = neighbourOn(c.position, -1) || neighbourOn(c.position, 1);
      if (!c.marked && !listContext && !wholeText && !hasNeighbour && (c.stem.length < 3 || year)) continue;
      code = c.stem.replace(/^0+/, "").padStart(4, "0");
    }
    if (!codes.includes(code)) codes.push(code);
  }
  return codes;
}

// ---------------------------------------------------------------- matching

interface CodeIndex {
  exact: Map<string, string[]>;
  numeric: Map<number, string[]>;
  length: number;
  samples: [unknown, unknown, unknown];
}

const indexCache = new WeakMap<readonly string[], CodeIndex>();

function samplesOf(codes: readonly string[]): [unknown, unknown, unknown] {
  return [codes[0], codes[Math.floor(codes.length / 2)], codes[codes.length - 1]];
}

function withoutExtension(text: string): string {
  const dot = text.lastIndexOf(".");
  return dot > 0 ? text.slice(0, dot) : text;
}

function codeIndex(codes: readonly string[]): CodeIndex {
  const cached = indexCache.get(codes);
  const samples = samplesOf(codes);
  if (cached && cached.length === codes.length && cached.samples.every((s, i) => s === samples[i])) return cached;
  const exact = new Map<string, string[]>();
  const numeric = new Map<number, string[]>();
  const push = <K>(map: Map<K, string[]>, key: K, code: string) => {
    const list = map.get(key) ?? [];
    if (!list.includes(code)) list.push(code);
    map.set(key, list);
  };
  for (const code of codes) {
    const key = stripExtension(String(code ?? "").trim().toLowerCase()).stem;
    if (!key) continue;
    push(exact, key, code);
    if (/^[0-9]+$/.test(key)) push(numeric, Number(key), code);
  }
  const index = { exact, numeric, length: codes.length, samples };
  indexCache.set(codes, index);
  return index;
}

interface PhotoKeyed {
  stem?: string;
  file_name?: string;
  id?: string;
}

function photoKeys(photo: PhotoKeyed | string): { stem: string; fileName: string; tail: number | null } {
  const fileName = (typeof photo === "string" ? photo : photo.file_name ?? "").toLowerCase();
  const stem = typeof photo !== "string" && photo.stem ? photo.stem.toLowerCase() : withoutExtension(fileName);
  const digits = /([0-9]+)$/.exec(stem);
  return { stem, fileName, tail: digits ? Number(digits[1]) : null };
}

/** True when the list is empty or the photo matches one of the codes. */
export function photoMatchesCodes(photo: PhotoKeyed | string, codes: readonly string[]): boolean {
  if (!codes || codes.length === 0) return true;
  const index = codeIndex(codes);
  if (index.exact.size === 0 && index.numeric.size === 0) return false;
  const { stem, fileName, tail } = photoKeys(photo);
  return index.exact.has(stem) || index.exact.has(fileName) || (tail !== null && index.numeric.has(tail));
}

export interface CodeMatch {
  matchedIds: string[];
  foundCodes: string[];
  missingCodes: string[];
}

export function matchClientCodes(photos: (PhotoKeyed & { id: string })[], codes: readonly string[]): CodeMatch {
  const index = codeIndex(codes);
  const reached = new Set<string>();
  const matchedIds: string[] = [];
  for (const photo of photos) {
    const { stem, fileName, tail } = photoKeys(photo);
    const hits = [
      ...(index.exact.get(stem) ?? []),
      ...(fileName !== stem ? index.exact.get(fileName) ?? [] : []),
      ...(tail !== null ? index.numeric.get(tail) ?? [] : []),
    ];
    if (hits.length) {
      matchedIds.push(photo.id);
      for (const code of hits) reached.add(code);
    }
  }
  return {
    matchedIds,
    foundCodes: codes.filter((c) => reached.has(c)),
    missingCodes: codes.filter((c) => !reached.has(c)),
  };
}

export interface ClientCodeSummary extends CodeMatch {
  codes: string[];
  hasFolder: boolean;
}

export function clientCodeSummary(state: {
  clientFilterCodes: string[];
  activeFolder: string;
  photos: (PhotoKeyed & { id: string })[];
}): ClientCodeSummary | null {
  const codes = state.clientFilterCodes ?? [];
  if (codes.length === 0) return null;
  const photos = state.activeFolder ? state.photos ?? [] : [];
  return { codes, hasFolder: photos.length > 0, ...matchClientCodes(photos, codes) };
}

export function renderClientCodeSummary(summary: ClientCodeSummary, vi: boolean): string {
  const t = (en: string, v: string) => (vi ? v : en);
  const total = summary.codes.length;
  if (!summary.hasFolder) {
    const line = vi ? `${total} mã · mở một thư mục để đối chiếu` : `${total} codes · open a folder to match them`;
    return `<div class="tavo-client-summary"><div class="tavo-client-summary-line">${escapeHtml(line)}</div></div>`;
  }
  const found = summary.foundCodes.length;
  const matched = summary.matchedIds.length;
  const counts = `<b>${found}/${total}</b>`;
  const line = vi
    ? `Tìm thấy ${counts} mã · ${matched} ảnh`
    : `Found ${counts} codes · ${matched} photos`;
  const missing = summary.missingCodes;
  const status = missing.length
    ? `<div class="tavo-client-summary-missing" title="${escapeHtml(missing.join(", "))}">${escapeHtml(
        t(`Missing (${missing.length}): `, `Thiếu (${missing.length}): `),
      )}${missing.map((c) => `<code>${escapeHtml(c)}</code>`).join(" ")}</div>`
    : `<div class="tavo-client-summary-ok">${escapeHtml(t("All codes found", "Đủ tất cả mã"))}</div>`;
  const pick = matched
    ? t(`Select ${matched} matches`, `Chọn ${matched} ảnh khớp`)
    : t("No matching photos", "Không có ảnh khớp");
  const actions =
    `<div class="tavo-client-summary-actions">` +
    `<button type="button" class="tavo-client-btn is-primary" data-client-pick-all${matched ? "" : " disabled"}>${escapeHtml(`✓ ${pick}`)}</button>` +
    `<button type="button" class="tavo-client-btn" data-client-filter-clear>${escapeHtml(t("Clear Filter", "Xoá lọc"))}</button>` +
    `</div>`;
  return `<div class="tavo-client-summary"><div class="tavo-client-summary-line">${line}</div>${status}${actions}</div>`;
}

const MAGNIFIER =
  '<svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true"><circle cx="5" cy="5" r="3.5" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M7.6 7.6 11 11" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>';

export function renderClientCodeChip(summary: ClientCodeSummary | null, open: boolean, vi: boolean): string {
  if (!summary) return "";
  const total = summary.codes.length;
  const found = summary.foundCodes.length;
  const classes = ["tavo-client-chip"];
  if (summary.hasFolder && summary.missingCodes.length) classes.push("has-missing");
  if (open) classes.push("is-open");
  const label = summary.hasFolder
    ? vi
      ? `Mã khách ${found}/${total}`
      : `Client ${found}/${total}`
    : vi
      ? `Mã khách ${total}`
      : `Client ${total}`;
  const title = vi ? "Đang lọc theo mã ảnh khách" : "Filtering by client codes";
  return (
    `<button type="button" class="${classes.join(" ")}" data-client-filter-chip aria-haspopup="dialog" ` +
    `aria-expanded="${open ? "true" : "false"}" title="${escapeHtml(title)}">${MAGNIFIER}<span>${escapeHtml(label)}</span></button>`
  );
}
