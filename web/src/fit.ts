import type { IDisposable, Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { DisposableStore, toDisposable } from './disposables';

/** Waits for the size to settle while the window is being dragged. */
const RESIZE_DEBOUNCE_MS = 50;

/** Keeps the terminal's columns and rows matched to its element's size. */
export class TerminalFit implements IDisposable {
  private readonly disposables = new DisposableStore();
  private readonly addon = new FitAddon();
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(terminal: Terminal, container: HTMLElement) {
    terminal.loadAddon(this.addon);
    this.disposables.add(this.addon);
    const observer = new ResizeObserver(() => this.scheduleFit());
    observer.observe(container);
    this.disposables.add(toDisposable(() => observer.disconnect()));
    this.disposables.add(toDisposable(() => clearTimeout(this.timer)));
    this.fitNow();
  }

  scheduleFit(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.fitNow(), RESIZE_DEBOUNCE_MS);
  }

  fitNow(): void {
    clearTimeout(this.timer);
    this.addon.fit();
  }

  dispose(): void {
    this.disposables.dispose();
  }
}
