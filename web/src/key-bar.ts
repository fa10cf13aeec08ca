// The key bar of touch screens: Esc, Tab, Ctrl and the arrows, which their
// on-screen keyboards lack.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { DisposableStore, listen, toDisposable } from './disposables';

/** Matches screens driven by a finger, which lack Esc, Tab, Ctrl and arrow keys. */
const TOUCH_QUERY = '(pointer: coarse)';

const ESC = '\x1b';

interface KeySpec {
  label: string;
  title: string;
  /** The bytes to send; cursor keys depend on the application cursor mode. */
  sequence(terminal: Terminal): string;
}

function cursorKey(final: string): (terminal: Terminal) => string {
  return (terminal) => (terminal.modes.applicationCursorKeysMode ? `${ESC}O${final}` : `${ESC}[${final}`);
}

const EDITING_KEYS: KeySpec[] = [
  { label: 'Esc', title: 'Escape', sequence: () => ESC },
  { label: 'Tab', title: 'Tab', sequence: () => '\t' },
];

const CURSOR_KEYS: KeySpec[] = [
  { label: '←', title: 'Left', sequence: cursorKey('D') },
  { label: '↑', title: 'Up', sequence: cursorKey('A') },
  { label: '↓', title: 'Down', sequence: cursorKey('B') },
  { label: '→', title: 'Right', sequence: cursorKey('C') },
];

/** The control character for `key` typed with Ctrl held, or undefined when Ctrl does not apply. */
function controlCharacter(key: string): string | undefined {
  if (key.length !== 1) {
    return undefined;
  }
  const code = key.toUpperCase().charCodeAt(0);
  // Ctrl maps '@', 'A'..'Z', '[', '\', ']', '^' and '_' to 0..31, and '?' to DEL.
  if (code >= 0x40 && code <= 0x5f) {
    return String.fromCharCode(code - 0x40);
  }
  return key === '?' ? '\x7f' : undefined;
}

/**
 * A row of keys under the terminal on touch screens. Ctrl latches: the next
 * character typed on the on-screen keyboard is sent as its control character.
 */
export class TouchKeyBar implements IDisposable {
  private readonly disposables = new DisposableStore();
  private readonly ctrlButton: HTMLButtonElement;
  private ctrlLatched = false;
  /** Off for a page whose typing the console does not take (a viewer): the bar is hidden. */
  private enabled = true;
  private readonly touchScreen = window.matchMedia(TOUCH_QUERY);

  constructor(
    private readonly element: HTMLElement,
    private readonly terminal: Terminal,
    private readonly sendKey: (sequence: string) => void,
  ) {
    EDITING_KEYS.forEach((key) => this.addKey(key));
    this.ctrlButton = this.addButton('Ctrl', 'Control: applies to the next key', () => this.setCtrlLatched(!this.ctrlLatched));
    this.setCtrlLatched(false);
    CURSOR_KEYS.forEach((key) => this.addKey(key));

    // The terminal refits by itself: its element's size changes with the bar.
    const update = () => this.updateShown();
    update();
    this.touchScreen.addEventListener('change', update);
    this.disposables.add(toDisposable(() => this.touchScreen.removeEventListener('change', update)));
  }

  setEnabled(enabled: boolean): void {
    this.enabled = enabled;
    this.updateShown();
  }

  /** Applies a latched Ctrl to typed `data`, releasing the latch. */
  transformInput(data: string): string {
    if (!this.ctrlLatched) {
      return data;
    }
    this.setCtrlLatched(false);
    return controlCharacter(data) ?? data;
  }

  dispose(): void {
    this.disposables.dispose();
    this.element.replaceChildren();
  }

  private updateShown(): void {
    this.element.hidden = !this.touchScreen.matches || !this.enabled;
  }

  private setCtrlLatched(latched: boolean): void {
    this.ctrlLatched = latched;
    this.ctrlButton.setAttribute('aria-pressed', String(latched));
  }

  private addKey(key: KeySpec): void {
    this.addButton(key.label, key.title, () => this.sendKey(key.sequence(this.terminal)));
  }

  private addButton(label: string, title: string, press: () => void): HTMLButtonElement {
    const button = document.createElement('button');
    button.type = 'button';
    button.tabIndex = -1;
    button.textContent = label;
    button.title = title;
    button.setAttribute('aria-label', title);
    this.element.append(button);
    // Keep the focus (and the on-screen keyboard) on the terminal.
    this.disposables.add(listen(button, 'pointerdown', (event) => event.preventDefault()));
    this.disposables.add(listen(button, 'click', () => {
      press();
      this.terminal.focus();
    }));
    return button;
  }
}
