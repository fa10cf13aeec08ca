// The card over the terminal that says what the connection is doing
// (connecting, lost, held for so long, command exited) and offers what to do.
import type { IDisposable } from '@xterm/xterm';
import { listen } from './disposables';

export interface OverlayAction {
  label: string;
  run(): void;
}

/** A notice over the terminal: connecting, connection lost, command exited. */
export class StatusOverlay implements IDisposable {
  private readonly message: HTMLElement;
  private readonly button: HTMLButtonElement;
  private action: OverlayAction | undefined;
  private readonly clicks: IDisposable;

  constructor(private readonly element: HTMLElement) {
    this.message = element.querySelector('.status-message') as HTMLElement;
    this.button = element.querySelector('.status-action') as HTMLButtonElement;
    this.clicks = listen(this.button, 'click', () => this.action?.run());
  }

  show(lines: string[], action?: OverlayAction): void {
    this.message.replaceChildren(...lines.map((line) => Object.assign(document.createElement('p'), { textContent: line })));
    this.action = action;
    this.button.hidden = action === undefined;
    this.button.textContent = action?.label ?? '';
    this.element.hidden = false;
  }

  hide(): void {
    this.element.hidden = true;
    this.action = undefined;
  }

  dispose(): void {
    this.clicks.dispose();
  }
}
