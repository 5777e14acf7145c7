// The large photo of the cull screen, drawn by WebGL2 in one shader pass with two viewing
// aids (focus peaking and a clipping warning). Three textures are used in turn so that going
// back and forth between recent photos reuses their storage, and high-resolution textures are
// shrunk or freed when the stage no longer needs them.

export const VERTEX_SHADER = `#version 300 es
in vec2 a_position;
out vec2 v_texCoord;
void main() {
  vec2 uv = a_position * 0.5 + 0.5;
  v_texCoord = vec2(uv.x, 1.0 - uv.y);
  gl_Position = vec4(a_position, 0.0, 1.0);
}
`;

export const FRAGMENT_SHADER = `#version 300 es
precision highp float;
uniform sampler2D u_photoTex;
uniform vec2 u_texelSize;
uniform float u_focusPeakingEnabled;
uniform float u_clippingWarning;
in vec2 v_texCoord;
out vec4 outColor;
const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);
float luma(vec2 at) { return dot(texture(u_photoTex, at).rgb, LUMA); }
void main() {
  vec3 c = texture(u_photoTex, v_texCoord).rgb;
  if (u_focusPeakingEnabled > 0.5) {
    vec2 s = max(u_texelSize, vec2(1.0 / 4096.0));
    float around = 0.25 * (luma(v_texCoord - vec2(s.x, 0.0)) + luma(v_texCoord + vec2(s.x, 0.0)) +
                           luma(v_texCoord - vec2(0.0, s.y)) + luma(v_texCoord + vec2(0.0, s.y)));
    if (abs(dot(c, LUMA) - around) > 0.042) c = vec3(0.0, 1.0, 0.4);
  }
  if (u_clippingWarning > 0.5) {
    if (max(max(c.r, c.g), c.b) >= 0.992) c = vec3(0.95, 0.18, 0.18);
    else if (min(min(c.r, c.g), c.b) <= 0.008) c = vec3(0.18, 0.42, 0.96);
  }
  outColor = vec4(c, 1.0);
}
`;

/** A decoded image the stage can upload. */
export type StageSource = (ImageBitmap | HTMLCanvasElement | HTMLImageElement | OffscreenCanvas | ImageData) & {
  src?: string;
  naturalWidth?: number;
  naturalHeight?: number;
};

interface SlotSize {
  width: number;
  height: number;
}

const RING_SIZE = 3;
const CORNERS = new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]);

function sourceSize(source: StageSource): SlotSize {
  const s = source as { width?: number; height?: number; naturalWidth?: number; naturalHeight?: number };
  const width = Number(s.width) || Number(s.naturalWidth) || 0;
  const height = Number(s.height) || Number(s.naturalHeight) || 0;
  return { width, height };
}

/** The size a texture is shrunk to so that its longer side is `maxEdge`, or null when it fits. */
export function fittedSize(width: number, height: number, maxEdge: number): SlotSize | null {
  const longer = Math.max(width, height);
  if (!(maxEdge > 0) || longer <= maxEdge) return null;
  const scale = maxEdge / longer;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export class PhotoStage {
  readonly canvas: HTMLCanvasElement;
  gl: WebGL2RenderingContext | null;
  program: WebGLProgram | null = null;
  uniformLocations = new Map<string, WebGLUniformLocation | null>();
  photoRing: (WebGLTexture | null)[] = [];
  ringIndex = 0;
  photoTex: WebGLTexture | null = null;
  slotDims: SlotSize[] = [];
  hasPhoto = false;
  currentSourceKey: string | null = null;
  focusPeakingEnabled = false;
  clippingWarning = false;
  rafPending = false;
  onContextRestored: (() => void) | null = null;
  private contextLost = false;
  private vertexBuffer: WebGLBuffer | null = null;

  constructor(canvas: HTMLCanvasElement) {
    this.canvas = canvas;
    let gl: WebGL2RenderingContext | null = null;
    try {
      gl = canvas.getContext("webgl2", {
        alpha: false,
        antialias: false,
        depth: false,
        preserveDrawingBuffer: true,
        powerPreference: "high-performance",
      });
    } catch {
      gl = null;
    }
    this.gl = gl;
    if (!gl) return;
    canvas.addEventListener("webglcontextlost", (event) => {
      // Without this the browser never gives the context back.
      event.preventDefault();
      this.contextLost = true;
    });
    canvas.addEventListener("webglcontextrestored", () => {
      this.contextLost = false;
      this.hasPhoto = false;
      this.currentSourceKey = null;
      this.ringIndex = 0;
      this.uniformLocations.clear();
      this.setUpPipeline();
      try {
        this.onContextRestored?.();
      } catch {
        // The owner shows its photo again on its own schedule.
      }
    });
    this.setUpPipeline();
  }

  private setUpPipeline(): void {
    const gl = this.gl;
    if (!gl) return;
    const compile = (type: number, text: string) => {
      const shader = gl.createShader(type)!;
      gl.shaderSource(shader, text);
      gl.compileShader(shader);
      return shader;
    };
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl.VERTEX_SHADER, VERTEX_SHADER));
    gl.attachShader(program, compile(gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
    gl.linkProgram(program);
    gl.useProgram(program);
    this.program = program;
    this.vertexBuffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.vertexBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, CORNERS, gl.STATIC_DRAW);
    const position = gl.getAttribLocation(program, "a_position");
    gl.enableVertexAttribArray(position);
    gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);
    this.photoRing = [];
    this.slotDims = [];
    for (let i = 0; i < RING_SIZE; i++) {
      this.photoRing.push(this.createTexture());
      this.slotDims.push({ width: 0, height: 0 });
    }
    this.ringIndex = 0;
    this.photoTex = this.photoRing[0] ?? null;
  }

  private createTexture(): WebGLTexture | null {
    const gl = this.gl!;
    const texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return texture;
  }

  private uniform(name: string): WebGLUniformLocation | null {
    if (!this.uniformLocations.has(name)) {
      this.uniformLocations.set(name, this.gl && this.program ? this.gl.getUniformLocation(this.program, name) : null);
    }
    return this.uniformLocations.get(name) ?? null;
  }

  private setCanvasSize(width: number, height: number): void {
    if (this.canvas.width !== width) this.canvas.width = width;
    if (this.canvas.height !== height) this.canvas.height = height;
    this.gl?.viewport(0, 0, width, height);
  }

  /** Shows a decoded image. The caller keeps ownership of `source`, except that a source of
   * zero size is released. */
  loadPhotoSource(source: StageSource | null | undefined, key?: string | null): void {
    const gl = this.gl;
    if (!gl || !source) return;
    const sourceKey = key ?? (typeof source.src === "string" && source.src ? source.src : null);
    if (this.hasPhoto && sourceKey && sourceKey === this.currentSourceKey) {
      this.renderNow();
      return;
    }
    const size = sourceSize(source);
    if (size.width <= 0 || size.height <= 0) {
      const close = (source as { close?: () => void }).close;
      if (typeof close === "function") close.call(source);
      this.clearPhoto();
      return;
    }
    this.currentSourceKey = sourceKey;
    this.ringIndex = (this.ringIndex + 1) % RING_SIZE;
    this.photoTex = this.photoRing[this.ringIndex] ?? null;
    if (!this.photoTex) this.photoTex = this.photoRing[this.ringIndex] = this.createTexture();
    this.setCanvasSize(size.width, size.height);
    gl.bindTexture(gl.TEXTURE_2D, this.photoTex);
    const stored = this.slotDims[this.ringIndex];
    const pixels = source as TexImageSource;
    try {
      if (stored && stored.width === size.width && stored.height === size.height) {
        gl.getError();
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
      } else {
        this.slotDims[this.ringIndex] = { width: 0, height: 0 };
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, size.width, size.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
        this.slotDims[this.ringIndex] = { width: size.width, height: size.height };
        gl.getError();
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
      }
      // WebKitGTK's WebGL refuses an ImageBitmap that a worker decoded (INVALID_VALUE, and a
      // black stage), while a canvas still draws it: such a bitmap goes through a canvas.
      if (gl.getError() !== gl.NO_ERROR && typeof ImageBitmap === "function" && source instanceof ImageBitmap) {
        const copy = this.canvas.ownerDocument.createElement("canvas");
        copy.width = size.width;
        copy.height = size.height;
        copy.getContext("2d")?.drawImage(source, 0, 0);
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, gl.RGBA, gl.UNSIGNED_BYTE, copy);
      }
    } catch (error) {
      // A source that cannot be uploaded (a released bitmap, say) leaves the stage empty rather
      // than showing the previous photo under the new photo's key.
      this.clearPhoto();
      throw error;
    }
    this.slotDims[this.ringIndex] = { width: size.width, height: size.height };
    this.hasPhoto = true;
    this.renderNow();
  }

  setImage(source: StageSource | null | undefined, key?: string | null): void {
    this.loadPhotoSource(source, key);
  }

  clearPhoto(): void {
    this.hasPhoto = false;
    this.currentSourceKey = null;
    const gl = this.gl;
    if (!gl) return;
    gl.clearColor(0, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  /** Frees the textures the stage does not show (all of them with `includeActive`), and shrinks
   * the shown one to `maxEdge`. */
  releaseHighResTextures(options: { includeActive?: boolean; maxEdge?: number } = {}): void {
    const gl = this.gl;
    if (!gl || this.contextLost || gl.isContextLost?.()) return;
    const includeActive = Boolean(options.includeActive);
    const maxEdge = options.maxEdge ?? 3000;
    for (let i = 0; i < this.photoRing.length; i++) {
      if (i === this.ringIndex && !includeActive) continue;
      const dims = this.slotDims[i];
      if (!dims || dims.width === 0 || dims.height === 0) continue;
      gl.deleteTexture(this.photoRing[i] ?? null);
      this.photoRing[i] = this.createTexture();
      this.slotDims[i] = { width: 0, height: 0 };
    }
    this.photoTex = this.photoRing[this.ringIndex] ?? null;
    if (includeActive) {
      this.hasPhoto = false;
      this.currentSourceKey = null;
      this.setCanvasSize(1, 1);
      return;
    }
    const dims = this.slotDims[this.ringIndex];
    if (!this.hasPhoto || !dims) return;
    const target = fittedSize(dims.width, dims.height, maxEdge);
    if (!target) return;
    const fitted = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, fitted);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, target.width, target.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    const read = gl.createFramebuffer();
    const draw = gl.createFramebuffer();
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, read);
    gl.framebufferTexture2D(gl.READ_FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.photoTex, 0);
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, draw);
    gl.framebufferTexture2D(gl.DRAW_FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, fitted, 0);
    const complete =
      gl.checkFramebufferStatus(gl.READ_FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE &&
      gl.checkFramebufferStatus(gl.DRAW_FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    if (complete) {
      gl.blitFramebuffer(0, 0, dims.width, dims.height, 0, 0, target.width, target.height, gl.COLOR_BUFFER_BIT, gl.LINEAR);
    }
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, null);
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, null);
    gl.deleteFramebuffer(read);
    gl.deleteFramebuffer(draw);
    if (!complete) {
      gl.deleteTexture(fitted);
      return;
    }
    gl.deleteTexture(this.photoTex);
    this.photoRing[this.ringIndex] = fitted;
    this.photoTex = fitted;
    this.slotDims[this.ringIndex] = target;
    if (this.currentSourceKey?.endsWith(":full")) {
      this.currentSourceKey = `${this.currentSourceKey.slice(0, -":full".length)}:fitted`;
    }
    this.setCanvasSize(target.width, target.height);
    this.renderNow();
  }

  setViewportToggles(toggles: { focusPeaking?: boolean; clippingWarning?: boolean } = {}): void {
    if (typeof toggles.focusPeaking === "boolean") this.focusPeakingEnabled = toggles.focusPeaking;
    if (typeof toggles.clippingWarning === "boolean") this.clippingWarning = toggles.clippingWarning;
    this.updateRecipeUniforms();
  }

  /** Schedules one render for the next animation frame; later requests before it join it. */
  updateRecipeUniforms(): void {
    if (this.rafPending) return;
    this.rafPending = true;
    const run = () => {
      this.rafPending = false;
      this.renderNow();
    };
    const view = this.canvas.ownerDocument?.defaultView;
    if (typeof view?.requestAnimationFrame === "function") view.requestAnimationFrame(run);
    else setTimeout(run, 16);
  }

  renderNow(): void {
    const gl = this.gl;
    if (!gl || !this.hasPhoto || this.contextLost || gl.isContextLost?.()) return;
    const dims = this.slotDims[this.ringIndex] ?? { width: 1, height: 1 };
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.photoTex);
    gl.uniform1i(this.uniform("u_photoTex"), 0);
    gl.uniform2f(this.uniform("u_texelSize"), 1 / Math.max(1, dims.width), 1 / Math.max(1, dims.height));
    gl.uniform1f(this.uniform("u_focusPeakingEnabled"), this.focusPeakingEnabled ? 1 : 0);
    gl.uniform1f(this.uniform("u_clippingWarning"), this.clippingWarning ? 1 : 0);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  /** The stage as an encoded image. */
  exportCanvasBlob(type = "image/jpeg", quality = 0.95): Promise<Blob> {
    this.renderNow();
    return new Promise((resolve, reject) => {
      this.canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("could not encode the stage"))), type, quality);
    });
  }

  // The colour workspace's look-up tables are not drawn by this stage.
  upload3DLut(_key?: unknown, _data?: unknown, _size?: unknown): boolean {
    return false;
  }
  clear3DLut(_key?: unknown): void {}
  clearAll3DLuts(): void {}
  getLutKey(): string | null {
    return null;
  }
  sampleStagePixelOklch(_x?: number, _y?: number): null {
    return null;
  }
  renderHistogram(_target?: unknown): null {
    return null;
  }
}

let pageStageInstance: PhotoStage | null = null;

/** The page's one stage on the skeleton's canvas, created on first use; null without that canvas. */
export function pageStage(doc: Document = document): PhotoStage | null {
  if (pageStageInstance) return pageStageInstance;
  const canvas = doc.getElementById("studio-webgl2-canvas");
  if (!canvas || typeof (canvas as HTMLCanvasElement).getContext !== "function") return null;
  pageStageInstance = new PhotoStage(canvas as HTMLCanvasElement);
  return pageStageInstance;
}
