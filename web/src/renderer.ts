// Chooses how the terminal is drawn: WebGL where it is fast and visibly draws,
// xterm.js's DOM renderer everywhere else. The terminal draws with the DOM
// renderer from the start; the choice is made once its first output is on
// screen, so that opening the page waits for none of it.
import type { IDisposable, Terminal } from '@xterm/xterm';
import type { WebglAddon } from '@xterm/addon-webgl';
import { firstOutputDrawn, laterAddons, nextFrame } from './later';

export type RendererKind = 'webgl' | 'dom';

/**
 * WebGL drawn by the CPU. Measured in headless Chromium on SwiftShader
 * (bench/README.md), the DOM renderer took output faster than WebGL and
 * brought the prompt back sooner after Ctrl-C: a software rasteriser does on
 * one core what a GPU does in parallel, and competes with the page's own
 * script for it. So WebGL is used only on a real GPU.
 */
const SOFTWARE_RASTERISER = /swiftshader|llvmpipe|softpipe|software/i;

/** How long to wait for frames; a hidden tab has none, and then WebGL stays unchecked. */
const CHECK_TIMEOUT_MS = 2000;
/** The choice waits this long at most for the terminal's first output. */
const FIRST_OUTPUT_WAIT_MS = 1000;
/** Device pixels a drawing buffer may differ from its canvas on screen by, from rounding. */
const BUFFER_SLACK_PX = 2;
/** Frames the drawing buffer has to come to the canvas's size. */
const BUFFER_CHECK_FRAMES = 10;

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

function withTimeout<T>(promise: Promise<T>, timeoutMs: number, fallback: T): Promise<T> {
  return Promise.race([promise, new Promise<T>((resolve) => setTimeout(() => resolve(fallback), timeoutMs))]);
}

/** The WebGL renderer's canvas (the link layer beside it is a 2D canvas that stays empty). */
function webglCanvas(terminal: Terminal): HTMLCanvasElement | undefined {
  return terminal.element?.querySelector<HTMLCanvasElement>('.xterm-screen canvas:not(.xterm-link-layer)') ?? undefined;
}

/**
 * Whether the WebGL canvas's drawing buffer comes to be as large as the
 * canvas on screen in device pixels. The renderer sizes it a frame after
 * layout, from the size the browser reports then, and again when the pixel
 * ratio changes: it is checked on each of a few frames, and fits once it
 * has on one.
 */
async function bufferFitsCanvas(terminal: Terminal): Promise<boolean> {
  const fits = (buffer: number, css: number) => Math.abs(buffer - css * window.devicePixelRatio) <= BUFFER_SLACK_PX;
  for (let frame = 0; frame < BUFFER_CHECK_FRAMES; frame++) {
    await nextFrame();
    const canvas = webglCanvas(terminal);
    if (canvas && canvas.clientWidth > 0 && fits(canvas.width, canvas.clientWidth) && fits(canvas.height, canvas.clientHeight)) {
      return true;
    }
  }
  return false;
}

/**
 * The terminal's renderer. WebGL is kept only where it runs on a GPU and its
 * drawing buffer is the canvas's size in device pixels; otherwise, and when
 * its context is lost later, xterm.js's DOM renderer draws.
 *
 * Why the size check: with a device pixel ratio emulated from the start (as
 * Chrome's device mode and browser test suites do), Chromium reports the
 * canvas's device-pixel size (ResizeObserver's device-pixel-content-box) in
 * CSS pixels. The WebGL renderer believes it and shrinks its drawing buffer to
 * that size while its viewport stays at the true device size, so the rows land
 * outside the buffer and the terminal stays blank, with no error anywhere.
 */
export class Renderer implements IDisposable {
  /** Settles once the renderer is chosen. */
  readonly ready: Promise<void>;
  private webgl: WebglAddon | undefined;
  private disposed = false;

  constructor(private readonly terminal: Terminal) {
    // Making a WebGL context to learn its renderer's name alone takes tens
    // of milliseconds on the page's one thread, and the WebGL addon is in
    // the later script: after the first output.
    this.ready = firstOutputDrawn(terminal, FIRST_OUTPUT_WAIT_MS).then(() => this.choose());
  }

  get kind(): RendererKind {
    return this.webgl ? 'webgl' : 'dom';
  }

  dispose(): void {
    this.disposed = true;
    this.dropWebgl();
  }

  private async choose(): Promise<void> {
    if (this.disposed) {
      return;
    }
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
      const webgl = new (await laterAddons()).WebglAddon();
      webgl.onContextLoss(() => this.fallBackToDom('the WebGL context was lost'));
      this.terminal.loadAddon(webgl);
      this.webgl = webgl;
    } catch (error) {
      return this.useDom(error instanceof Error ? error.message : String(error));
    }
    const fits = await withTimeout<boolean | undefined>(bufferFitsCanvas(this.terminal), CHECK_TIMEOUT_MS, undefined);
    if (this.disposed) {
      return;
    }
    if (fits === false) {
      this.fallBackToDom('its drawing buffer is not the size of the canvas on screen');
    } else {
      console.info(`pelicorn: drawing with WebGL on ${gpu}${fits ? '' : ' (unchecked: no frame was drawn in time)'}`);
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
