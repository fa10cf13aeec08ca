// Chooses how the terminal is drawn: WebGL where it is fast and visibly draws,
// xterm.js's DOM renderer everywhere else.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { WebglAddon } from '@xterm/addon-webgl';

export type RendererKind = 'webgl' | 'dom';

/**
 * WebGL drawn by the CPU. Measured in headless Chromium on SwiftShader
 * (bench/README.md), the DOM renderer took output faster than WebGL and
 * brought the prompt back sooner after Ctrl-C: a software rasteriser does on
 * one core what a GPU does in parallel, and competes with the page's own
 * script for it. So WebGL is used only on a real GPU.
 */
const SOFTWARE_RASTERISER = /swiftshader|llvmpipe|softpipe|software/i;

/** Cells of the row drawn to check that WebGL draws, and the share of their pixels that must be lit. */
const PROBE_CELLS = 8;
const PROBE_LIT_SHARE = 0.8;
/** Colour distance from the background above which a pixel counts as drawn. */
const LIT_THRESHOLD = 96;
/** How long to wait for frames; a hidden tab has none, and then WebGL stays unchecked. */
const PROBE_TIMEOUT_MS = 2000;

/**
 * A row of reverse-video cells: solid foreground colour from edge to edge,
 * whatever the font, with the cursor hidden.
 */
const PROBE = `\x1b[?25l\x1b[7m${' '.repeat(PROBE_CELLS)}\x1b[m`;

/** What the page's address asks for: `?renderer=webgl` or `?renderer=dom`, for trying one or the other. */
function requestedKind(search: string): RendererKind | undefined {
  const value = new URLSearchParams(search).get('renderer');
  return value === 'webgl' || value === 'dom' ? value : undefined;
}

/** The graphics renderer behind WebGL 2 as the browser names it; undefined without WebGL 2. */
function webglRendererName(): string | undefined {
  const gl = document.createElement('canvas').getContext('webgl2');
  if (!gl) {
    return undefined;
  }
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  gl.getExtension('WEBGL_lose_context')?.loseContext();
  return name;
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

function withTimeout<T>(promise: Promise<T>, timeoutMs: number, fallback: T): Promise<T> {
  return Promise.race([promise, new Promise<T>((resolve) => setTimeout(() => resolve(fallback), timeoutMs))]);
}

/** The WebGL renderer's canvas (the link layer beside it is a 2D canvas that stays empty). */
function webglCanvas(terminal: Terminal): HTMLCanvasElement | undefined {
  return terminal.element?.querySelector<HTMLCanvasElement>('.xterm-screen canvas:not(.xterm-link-layer)') ?? undefined;
}

function rgb(hex: string): [number, number, number] {
  const value = Number.parseInt(hex.replace('#', '').slice(0, 6), 16);
  return [(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff];
}

/**
 * Whether the canvas shows the probe: the middle line of the first row,
 * across the probe's cells, lit in most of its pixels. Must run in the task
 * that drew the frame, before the browser presents and clears it.
 */
function probeIsLit(terminal: Terminal, background: string): boolean {
  const canvas = webglCanvas(terminal);
  const copy = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  if (!canvas || !copy || canvas.clientWidth === 0 || canvas.clientHeight === 0 || terminal.rows === 0) {
    return false;
  }
  // Canvas pixels per CSS pixel as the drawing buffer is sized: what a wrongly
  // sized buffer gets wrong.
  const width = Math.max(1, Math.floor((canvas.width / terminal.cols) * PROBE_CELLS));
  const middle = Math.floor(canvas.height / terminal.rows / 2);
  copy.canvas.width = width;
  copy.canvas.height = 1;
  copy.drawImage(canvas, 0, middle, width, 1, 0, 0, width, 1);
  const pixels = copy.getImageData(0, 0, width, 1).data;
  const [red, green, blue] = rgb(background);
  let lit = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (Math.abs(pixels[i] - red) + Math.abs(pixels[i + 1] - green) + Math.abs(pixels[i + 2] - blue) > LIT_THRESHOLD) {
      lit++;
    }
  }
  return lit >= width * PROBE_LIT_SHARE;
}

/**
 * Draws the probe and reads it back from the first frame drawn after the
 * canvas has settled: true when lit, false when the canvas shows nothing.
 */
async function drawsProbe(terminal: Terminal, background: string): Promise<boolean> {
  await new Promise<void>((resolve) => terminal.write(PROBE, resolve));
  // The browser reports the canvas's size in device pixels one frame after
  // layout, and the renderer resizes its drawing buffer then: check the frame
  // after that one.
  await nextFrame();
  await nextFrame();
  return new Promise((resolve) => {
    const rendered = terminal.onRender(() => {
      rendered.dispose();
      resolve(probeIsLit(terminal, background));
    });
    terminal.refresh(0, 0);
  });
}

/**
 * The terminal's renderer. WebGL is kept only where it runs on a GPU and a
 * drawn row reads back lit; otherwise, and when its context is lost later,
 * xterm.js's DOM renderer draws.
 *
 * Why the read-back: with a device pixel ratio emulated from the start (as
 * Chrome's device mode and browser test suites do), Chromium reports the
 * canvas's device-pixel size (ResizeObserver's device-pixel-content-box) in
 * CSS pixels. The WebGL renderer believes it and shrinks its drawing buffer to
 * that size while its viewport stays at the true device size, so the rows land
 * outside the buffer and the terminal stays blank, with no error anywhere.
 */
export class Renderer implements IDisposable {
  /** Settles once the renderer is chosen; the terminal is blank again by then. */
  readonly ready: Promise<void>;
  private webgl: WebglAddon | undefined;
  private disposed = false;

  constructor(private readonly terminal: Terminal, background: string) {
    this.ready = this.choose(background);
  }

  get kind(): RendererKind {
    return this.webgl ? 'webgl' : 'dom';
  }

  dispose(): void {
    this.disposed = true;
    this.dropWebgl();
  }

  private async choose(background: string): Promise<void> {
    const requested = requestedKind(location.search);
    if (requested === 'dom') {
      return this.useDom('the address asks for it');
    }
    const gpu = webglRendererName();
    if (gpu === undefined) {
      return this.useDom('this browser has no WebGL 2');
    }
    if (requested !== 'webgl' && SOFTWARE_RASTERISER.test(gpu)) {
      return this.useDom(`WebGL is drawn in software here (${gpu})`);
    }
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => this.fallBackToDom('the WebGL context was lost'));
      this.terminal.loadAddon(webgl);
      this.webgl = webgl;
    } catch (error) {
      return this.useDom(error instanceof Error ? error.message : String(error));
    }
    const drew = await withTimeout<boolean | undefined>(drawsProbe(this.terminal, background), PROBE_TIMEOUT_MS, undefined);
    this.terminal.reset();
    if (this.disposed) {
      return;
    }
    if (drew === false) {
      this.fallBackToDom('a row drawn with WebGL did not show');
    } else {
      console.info(`pelicorn: drawing with WebGL on ${gpu}${drew ? '' : ' (unchecked: no frame was drawn in time)'}`);
    }
  }

  private useDom(reason: string): void {
    console.info(`pelicorn: drawing without WebGL: ${reason}`);
  }

  private fallBackToDom(reason: string): void {
    this.useDom(reason);
    this.dropWebgl();
  }

  private dropWebgl(): void {
    this.webgl?.dispose();
    this.webgl = undefined;
  }
}
