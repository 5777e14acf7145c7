// @vitest-environment node
import { beforeAll, describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { builtDist } from "../support/builtDist";
import { Window } from "happy-dom";

/** Parses a page without loading anything it names. */
function parse(html: string): Document {
  const window = new Window({
    settings: { disableCSSFileLoading: true, disableJavaScriptFileLoading: true, handleDisabledFileLoadingAsSuccess: true },
  });
  return new window.DOMParser().parseFromString(html, "text/html") as unknown as Document;
}

let dist = "";

beforeAll(async () => {
  dist = await builtDist();
}, 120000);

const SKELETON_IDS = [
  "app",
  "tavo-header-brand-title",
  "header-project-divider",
  "header-project-breadcrumb",
  "tab-btn-dashboard",
  "tab-label-dashboard",
  "tab-btn-cull",
  "tab-label-cull",
  "tab-btn-export",
  "tab-label-export",
  "btn-header-history",
  "btn-header-settings",
  "header-analyze-progress",
  "header-analyze-progress-name",
  "header-analyze-progress-text",
  "header-analyze-progress-bar",
  "cull-top-toolbar",
  "tavo-fullpage-workspace",
  "tavo-editor-shell",
  "tavo-preset-bar",
  "edit-content-box-left",
  "canvas-area-container",
  "canvas-area",
  "tavo-photo-stage-box",
  "studio-webgl2-canvas",
  "cull-face-box-layer",
  "cull-viewport-overlay",
  "bottom-filmstrip-host",
  "operator-region",
  "operator-panel",
  "operator-inspector-host",
  "tavo-modal-host",
  "tavo-history-modal-host",
  "tavo-hover-tooltip",
  "tavo-status-toast",
];

describe("built pages", () => {
  it("are one page, one script module, one style sheet and the image-decoding worker", () => {
    expect(readdirSync(dist).sort()).toEqual(["assets", "index.html"]);
    const assets = readdirSync(join(dist, "assets"));
    const scripts = assets.filter((f) => f.endsWith(".js"));
    expect(scripts).toHaveLength(2);
    const worker = scripts.filter((f) => f.startsWith("image-decode-worker"));
    expect(worker).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith(".css"))).toHaveLength(1);
    expect(assets).toHaveLength(3);
    // The page names the worker by its built file name, and the worker imports nothing.
    const module = readFileSync(join(dist, "assets", scripts.find((f) => !f.startsWith("image-decode-worker"))!), "utf8");
    expect(module).toContain(worker[0]);
    expect(readFileSync(join(dist, "assets", worker[0]!), "utf8")).not.toMatch(/\bimport\s*[({'"`]/);
  });

  it("load nothing at start but their own module and style sheet", () => {
    const html = readFileSync(join(dist, "index.html"), "utf8");
    const doc = parse(html);
    expect(doc.title).toBe("Tavo Raw");
    const scripts = [...doc.querySelectorAll("script")];
    expect(scripts.map((s) => [s.getAttribute("type"), s.getAttribute("src")?.startsWith("./assets/")])).toEqual([["module", true]]);
    const links = [...doc.querySelectorAll("link")];
    expect(links.map((l) => [l.getAttribute("rel"), l.getAttribute("href")?.startsWith("./assets/")])).toEqual([["stylesheet", true]]);
    expect(doc.querySelectorAll("img, iframe, object, embed").length).toBe(0);
    expect(html).not.toMatch(/https?:\/\/(?!www\.w3\.org)/);
  });

  it("hold the skeleton in its order, with the hosts hidden at load", () => {
    const doc = parse(readFileSync(join(dist, "index.html"), "utf8"));
    expect(doc.body.className).toBe("tavo-redesign-active");
    const order = [...doc.querySelectorAll("[id]")].map((el) => el.id).filter((id) => SKELETON_IDS.includes(id));
    expect(order).toEqual(SKELETON_IDS);
    expect(doc.getElementById("app")!.className).toBe("tavo-root-app");
    expect(doc.querySelector("header.pc-header .tavo-header-brand")!.getAttribute("data-workspace-tab")).toBe("dashboard");
    expect(doc.querySelector("nav.tavo-header-center-tabs")!.getAttribute("aria-label")).toBe("Workspace");
    expect([...doc.querySelectorAll(".tavo-header-tab-btn")].map((b) => b.getAttribute("data-workspace-tab"))).toEqual(["dashboard", "cull", "export"]);
    expect(doc.getElementById("tab-btn-dashboard")!.classList.contains("is-active")).toBe(true);
    expect(doc.getElementById("header-project-divider")!.hasAttribute("hidden")).toBe(true);
    expect(doc.getElementById("cull-top-toolbar")!.className).toBe("ps-tb-host");
    expect(doc.getElementById("tavo-fullpage-workspace")!.tagName).toBe("MAIN");
    expect(doc.getElementById("header-analyze-progress")!.className).toBe("is-hidden");
    expect(doc.getElementById("header-analyze-progress-text")!.textContent).toBe("Analyzing...");
    const canvas = doc.getElementById("studio-webgl2-canvas")!;
    expect([canvas.getAttribute("width"), canvas.getAttribute("height")]).toEqual(["1280", "854"]);
    expect(doc.getElementById("tavo-status-toast")!.getAttribute("aria-live")).toBe("polite");
    expect(doc.getElementById("tavo-hover-tooltip")!.getAttribute("role")).toBe("tooltip");
  });
});
