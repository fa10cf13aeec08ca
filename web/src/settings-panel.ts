// The page's menu: a button (reachable by touch) that opens the settings and
// the help, which lists the page's keys. Ctrl+Shift+? opens the help too.
import type { IDisposable, ITheme, Terminal } from '@xterm/xterm';
import { copySelection } from './clipboard-keys';
import { DisposableStore, listen } from './disposables';
import {
  fontSizeStep, loadPageSettings, savePageSettings, steppedFontSize, type PageSettings, type ThemeName,
} from './page-settings';

export class SettingsPanel implements IDisposable {
  private readonly disposables = new DisposableStore();
  private settings: PageSettings;

  constructor(
    private readonly terminal: Terminal,
    private readonly initial: PageSettings,
    private readonly themes: Record<ThemeName, ITheme>,
    private readonly elements: { button: HTMLElement; panel: HTMLElement; help: HTMLElement },
    private readonly onFontChange: () => void,
  ) {
    this.settings = loadPageSettings(initial, storage());
    const { button, panel, help } = elements;
    this.disposables.add(listen(button, 'click', () => this.togglePanel()));
    // Esc, wherever the focus is, and a click anywhere else close the panel.
    this.disposables.add(listen(window, 'keydown', (event) => {
      if (!panel.hidden && event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        this.closePanel();
      }
    }, { capture: true }));
    this.disposables.add(listen(document, 'pointerdown', (event) => {
      const target = event.target as Node;
      if (!panel.hidden && !panel.contains(target) && !button.contains(target)) {
        this.closePanel();
      }
    }, { capture: true }));
    for (const control of panel.querySelectorAll<HTMLButtonElement>('[data-font-step]')) {
      const step = Number(control.dataset.fontStep) as 1 | -1 | 0;
      this.disposables.add(listen(control, 'click', () => this.stepFontSize(step)));
    }
    this.disposables.add(listen(this.checkbox('light-theme'), 'change', (event) =>
      this.change({ theme: (event.target as HTMLInputElement).checked ? 'light' : 'dark' })));
    this.disposables.add(listen(this.checkbox('copy-on-select'), 'change', (event) =>
      this.change({ copyOnSelect: (event.target as HTMLInputElement).checked })));
    this.disposables.add(listen(this.checkbox('screen-reader'), 'change', (event) =>
      this.change({ screenReader: (event.target as HTMLInputElement).checked })));
    this.disposables.add(listen(panel.querySelector<HTMLElement>('.show-help')!, 'click', () => this.showHelp()));
    this.disposables.add(listen(help.querySelector<HTMLElement>('.help-close')!, 'click', () => this.closeHelp()));
    this.disposables.add(listen(help, 'keydown', (event) => {
      if (event.key === 'Escape') {
        this.closeHelp();
      }
    }));
    this.disposables.add(terminal.onSelectionChange(() => {
      if (this.settings.copyOnSelect && terminal.hasSelection()) {
        copySelection(terminal);
      }
    }));
    this.apply();
  }

  get current(): PageSettings {
    return this.settings;
  }

  /** For the terminal's key handler: true when the key was the page's (font size, help). */
  handleKey(event: KeyboardEvent): boolean {
    const step = fontSizeStep(event);
    if (step !== undefined) {
      event.preventDefault(); // the browser's zoom would scale the whole page instead
      this.stepFontSize(step);
      return true;
    }
    if (event.type === 'keydown' && event.ctrlKey && event.shiftKey && event.key === '?') {
      event.preventDefault();
      this.showHelp();
      return true;
    }
    return false;
  }

  dispose(): void {
    this.disposables.dispose();
  }

  private checkbox(name: string): HTMLInputElement {
    return this.elements.panel.querySelector(`input[name="${name}"]`) as HTMLInputElement;
  }

  private stepFontSize(step: 1 | -1 | 0): void {
    this.change({ fontSize: steppedFontSize(this.settings.fontSize, step, this.initial.fontSize) });
  }

  private change(changes: Partial<PageSettings>): void {
    this.settings = { ...this.settings, ...changes };
    savePageSettings(this.settings, this.initial, storage());
    this.apply();
  }

  private apply(): void {
    const { fontSize, theme, copyOnSelect, screenReader } = this.settings;
    this.terminal.options.screenReaderMode = screenReader;
    if (this.terminal.options.fontSize !== fontSize) {
      this.terminal.options.fontSize = fontSize;
      this.onFontChange();
    }
    this.terminal.options.theme = this.themes[theme];
    // The margin around the terminal, the page's own controls and the browser's scroll bars go with it.
    document.body.style.background = this.themes[theme].background ?? '';
    document.documentElement.style.colorScheme = theme;
    document.documentElement.dataset.theme = theme;
    this.checkbox('light-theme').checked = theme === 'light';
    this.checkbox('copy-on-select').checked = copyOnSelect;
    this.checkbox('screen-reader').checked = screenReader;
    this.elements.panel.querySelector('.font-size')!.textContent = `${fontSize} px`;
  }

  private togglePanel(): void {
    if (this.elements.panel.hidden) {
      this.setPanelShown(true);
    } else {
      this.closePanel();
    }
  }

  private closePanel(): void {
    this.setPanelShown(false);
    this.terminal.focus();
  }

  private setPanelShown(shown: boolean): void {
    this.elements.panel.hidden = !shown;
    this.elements.button.setAttribute('aria-expanded', String(shown));
  }

  private showHelp(): void {
    this.setPanelShown(false);
    this.elements.help.hidden = false;
    this.elements.help.querySelector<HTMLElement>('.help-close')?.focus();
  }

  private closeHelp(): void {
    this.elements.help.hidden = true;
    this.terminal.focus();
  }
}

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined; // storage disabled by the browser's settings
  }
}
