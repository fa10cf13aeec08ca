// Who watches a shared session: a badge with the count, which opens the list
// of pages (user name or "anonymous", writer or viewer, which one is this page).
import type { IDisposable } from '@xterm/xterm';
import { DisposableStore, listen } from './disposables';
import type { PresentPage } from './protocol';

/** How a page is listed: its user, its role, and whether it is this one. */
export function describePage(page: PresentPage): string {
  return `${page.name || 'anonymous'}, ${page.writer ? 'writer' : 'viewer'}${page.you ? ' (you)' : ''}`;
}

/** The badge's text for `count` pages. */
export function watchingLabel(count: number): string {
  return `${count} watching`;
}

export class PresenceBadge implements IDisposable {
  private readonly disposables = new DisposableStore();
  private readonly button: HTMLButtonElement;
  private readonly list: HTMLElement;

  constructor(private readonly element: HTMLElement) {
    this.button = element.querySelector('button')!;
    this.list = element.querySelector('ul')!;
    this.disposables.add(listen(this.button, 'click', () => this.setOpen(this.list.hidden)));
    this.disposables.add(listen(element, 'keydown', (event) => {
      if (event.key === 'Escape') {
        this.setOpen(false);
      }
    }));
  }

  show(pages: PresentPage[]): void {
    this.button.textContent = watchingLabel(pages.length);
    this.button.setAttribute('aria-label', `${watchingLabel(pages.length)}: show who`);
    this.list.replaceChildren(...pages.map((page) =>
      Object.assign(document.createElement('li'), { textContent: describePage(page) })));
    this.element.hidden = false;
  }

  hide(): void {
    this.setOpen(false);
    this.element.hidden = true;
  }

  dispose(): void {
    this.disposables.dispose();
  }

  private setOpen(open: boolean): void {
    this.list.hidden = !open;
    this.button.setAttribute('aria-expanded', String(open));
  }
}
