import type { IDisposable, Terminal } from '@xterm/xterm';
import { WebglAddon } from '@xterm/addon-webgl';

export type RendererKind = 'webgl' | 'dom';

/**
 * Draws with WebGL where the browser has it; xterm.js's DOM renderer takes
 * over when WebGL is missing or its context is lost later.
 */
export class Renderer implements IDisposable {
  private webgl: WebglAddon | undefined;

  constructor(terminal: Terminal) {
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => this.fallBackToDom('the WebGL context was lost'));
      terminal.loadAddon(webgl);
      this.webgl = webgl;
    } catch (error) {
      console.info(`pelicorn: drawing without WebGL (${error instanceof Error ? error.message : error})`);
    }
  }

  get kind(): RendererKind {
    return this.webgl ? 'webgl' : 'dom';
  }

  dispose(): void {
    this.webgl?.dispose();
    this.webgl = undefined;
  }

  private fallBackToDom(reason: string): void {
    console.info(`pelicorn: drawing without WebGL from now on: ${reason}`);
    this.dispose();
  }
}
