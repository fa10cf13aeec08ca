import type { IDisposable } from '@xterm/xterm';
import { DisposableStore, listen } from './disposables';

/**
 * A line for the person at the foot of the page that leaves the terminal
 * live: it goes at the next key or a click on it, or by itself after a while.
 */
export class Banner implements IDisposable {
  private readonly disposables = new DisposableStore();
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly element: HTMLElement) {
    this.disposables.add(listen(window, 'keydown', () => this.hide(), { capture: true }));
    this.disposables.add(listen(element, 'click', () => this.hide()));
  }

  /** Shows `lines` until the next key or click, or for `durationMs` at most. */
  show(lines: string[], durationMs?: number): void {
    clearTimeout(this.timer);
    this.element.replaceChildren(...lines.map((line) => Object.assign(document.createElement('p'), { textContent: line })));
    this.element.hidden = false;
    if (durationMs !== undefined) {
      this.timer = setTimeout(() => this.hide(), durationMs);
    }
  }

  hide(): void {
    clearTimeout(this.timer);
    this.element.hidden = true;
  }

  dispose(): void {
    clearTimeout(this.timer);
    this.disposables.dispose();
  }
}
