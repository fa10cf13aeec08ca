// Who watches a shared session: a badge with the count, which opens the list
// of who is there (user name or "anonymous", writer or viewer, and how many
// pages a login has open, which one is this page).
import type { IDisposable } from '@xterm/xterm';
import { DisposableStore, listen } from './disposables';
import type { PresentPage } from './protocol';

/**
 * The list's lines: each login and role once, in the order its first page
 * came, with its number of pages when it has several, and which is this page.
 */
export function describePages(pages: PresentPage[]): string[] {
  const groups = new Map<string, { count: number; you: boolean }>();
  for (const page of pages) {
    const key = `${page.name || 'anonymous'}, ${page.writer ? 'writer' : 'viewer'}`;
    const group = groups.get(key) ?? { count: 0, you: false };
    groups.set(key, { count: group.count + 1, you: group.you || page.you });
  }
  return [...groups].map(([who, { count, you }]) => {
    if (count === 1) {
      return you ? `${who} (you)` : who;
    }
    return `${who} (${count} pages${you ? ', one of them you' : ''})`;
  });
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
    this.list.replaceChildren(...describePages(pages).map((line) =>
      Object.assign(document.createElement('li'), { textContent: line })));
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
