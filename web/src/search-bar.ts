// Finding text in the terminal and its scrollback (Ctrl+Shift+F).
import type { IDisposable, Terminal } from '@xterm/xterm';
import type { SearchAddon } from '@xterm/addon-search';
import { DisposableStore, listen } from './disposables';

const MATCH_DECORATIONS = {
  matchOverviewRuler: '#888888',
  activeMatchColorOverviewRuler: '#ffd866',
  matchBackground: '#5a4a1a',
  activeMatchBackground: '#a07a10',
};

/**
 * Ctrl+Shift+F finds text in the terminal and its scrollback; Enter and
 * Shift+Enter step through matches. The search addon comes with the page's
 * later script: until then the bar opens and finds nothing.
 */
export class SearchBar implements IDisposable {
  private readonly disposables = new DisposableStore();
  private addon: SearchAddon | undefined;
  private readonly input: HTMLInputElement;
  private readonly count: HTMLElement;

  constructor(private readonly element: HTMLElement, private readonly terminal: Terminal) {
    this.input = element.querySelector('input') as HTMLInputElement;
    this.count = element.querySelector('.search-count') as HTMLElement;
    this.disposables.add(listen(this.input, 'input', () => this.find('next', true)));
    this.disposables.add(listen(this.input, 'keydown', (event) => this.onKey(event)));
  }

  /** Finds with `addon` from now on. */
  useAddon(addon: SearchAddon): void {
    this.terminal.loadAddon(addon);
    this.disposables.add(addon);
    this.disposables.add(addon.onDidChangeResults(({ resultIndex, resultCount }) => {
      this.count.textContent = resultCount === 0 ? 'no match' : `${resultIndex + 1} of ${resultCount}`;
    }));
    this.addon = addon;
  }

  /** For the terminal's key handler: true when the key opened the bar. */
  handleKey(event: KeyboardEvent): boolean {
    const isShortcut = event.type === 'keydown' && event.ctrlKey && event.shiftKey && !event.altKey && event.key.toLowerCase() === 'f';
    if (isShortcut) {
      event.preventDefault();
      this.open();
    }
    return isShortcut;
  }

  dispose(): void {
    this.disposables.dispose();
  }

  private open(): void {
    this.element.hidden = false;
    this.input.select();
    this.input.focus();
  }

  private close(): void {
    this.element.hidden = true;
    this.addon?.clearDecorations();
    this.count.textContent = '';
    this.terminal.focus();
  }

  private onKey(event: KeyboardEvent): void {
    if (event.key === 'Escape') {
      this.close();
    } else if (event.key === 'Enter') {
      this.find(event.shiftKey ? 'previous' : 'next', false);
    } else {
      return;
    }
    event.preventDefault();
  }

  private find(direction: 'next' | 'previous', incremental: boolean): void {
    const options = { incremental, decorations: MATCH_DECORATIONS };
    if (direction === 'next') {
      this.addon?.findNext(this.input.value, options);
    } else {
      this.addon?.findPrevious(this.input.value, options);
    }
  }
}
