import type { IDisposable } from '@xterm/xterm';
import { DisposableStore, listen } from './disposables';
import { linkDecision, openInNewTab } from './links';

/**
 * The card a clicked link brings up: the link's real target, and for a web
 * or mail address a button that opens it. A link to anything else is shown
 * and never opened. Esc, Cancel or a click outside the card closes it.
 */
export class LinkPrompt implements IDisposable {
  private readonly disposables = new DisposableStore();
  private readonly question: HTMLElement;
  private readonly target: HTMLElement;
  private readonly openButton: HTMLButtonElement;
  private readonly closeButton: HTMLButtonElement;
  private shownTarget = '';

  constructor(private readonly element: HTMLElement, private readonly onClose: () => void) {
    this.question = element.querySelector('.link-question') as HTMLElement;
    this.target = element.querySelector('.link-target') as HTMLElement;
    this.openButton = element.querySelector('.link-open') as HTMLButtonElement;
    this.closeButton = element.querySelector('.link-close') as HTMLButtonElement;
    this.disposables.add(listen(this.openButton, 'click', () => {
      openInNewTab(this.shownTarget);
      this.close();
    }));
    this.disposables.add(listen(this.closeButton, 'click', () => this.close()));
    this.disposables.add(listen(element, 'keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        this.close();
      }
    }));
    // The link's own click ends before this listener sees a later one.
    this.disposables.add(listen(document, 'pointerdown', (event) => {
      if (!element.hidden && !element.contains(event.target as Node)) {
        this.close();
      }
    }, { capture: true }));
  }

  /** For xterm.js's link handlers: shows the card for a link to `uri`. */
  show(uri: string): void {
    const decision = linkDecision(uri);
    this.shownTarget = decision.target;
    this.target.textContent = decision.target;
    this.question.textContent = decision.open
      ? 'Open this link in a new tab?'
      : 'This link is not opened: the page opens only http, https and mailto links. Its target:';
    this.openButton.hidden = !decision.open;
    this.closeButton.textContent = decision.open ? 'Cancel' : 'Close';
    this.element.hidden = false;
    (decision.open ? this.openButton : this.closeButton).focus();
  }

  get shown(): boolean {
    return !this.element.hidden;
  }

  dispose(): void {
    this.disposables.dispose();
  }

  private close(): void {
    if (this.element.hidden) {
      return;
    }
    this.element.hidden = true;
    this.onClose();
  }
}
