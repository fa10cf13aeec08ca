// The terminal's columns and rows from the size of its element, once a window
// being dragged settles; in a shared session, only the size that would fit,
// for the page to ask the console for.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { DisposableStore, toDisposable } from './disposables';

/** Waits for the size to settle while the window is being dragged. */
const RESIZE_DEBOUNCE_MS = 50;

export interface TerminalSize {
  columns: number;
  rows: number;
}

/**
 * Keeps the terminal's columns and rows matched to its element's size. In a
 * shared session the console sets the size instead: then this only works
 * out the size that would fit, and reports it when it changes, for the page
 * to ask the console for.
 */
export class TerminalFit implements IDisposable {
  private readonly disposables = new DisposableStore();
  private readonly addon = new FitAddon();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private followsConsole = false;
  /** The fitting size last handed out, which the console has been told. */
  private claimed = '';

  constructor(
    private readonly terminal: Terminal,
    container: HTMLElement,
    private readonly fittingSizeChanged: (size: TerminalSize) => void,
  ) {
    terminal.loadAddon(this.addon);
    this.disposables.add(this.addon);
    const observer = new ResizeObserver(() => this.scheduleFit());
    observer.observe(container);
    this.disposables.add(toDisposable(() => observer.disconnect()));
    this.disposables.add(toDisposable(() => clearTimeout(this.timer)));
    this.fitNow();
  }

  /** Whether the console sets the terminal's size (a shared session) rather than the page. */
  setFollowsConsole(follows: boolean): void {
    this.followsConsole = follows;
    this.fitNow();
  }

  /** The size that fits the container now, remembered as the one the console is told. */
  claimFittingSize(): TerminalSize {
    const size = this.fittingSize();
    this.claimed = `${size.columns}x${size.rows}`;
    return size;
  }

  scheduleFit(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.fitNow(), RESIZE_DEBOUNCE_MS);
  }

  fitNow(): void {
    clearTimeout(this.timer);
    if (!this.followsConsole) {
      this.addon.fit();
      return;
    }
    const size = this.fittingSize();
    if (`${size.columns}x${size.rows}` !== this.claimed) {
      this.fittingSizeChanged(this.claimFittingSize());
    }
  }

  dispose(): void {
    this.disposables.dispose();
  }

  /** What fits the container; the terminal's own size while that cannot be measured (a hidden page). */
  private fittingSize(): TerminalSize {
    const proposed = this.addon.proposeDimensions();
    if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) {
      return { columns: this.terminal.cols, rows: this.terminal.rows };
    }
    return { columns: proposed.cols, rows: proposed.rows };
  }
}
