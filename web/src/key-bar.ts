// The key bar of touch screens: Esc, Tab, Ctrl and the arrows, which their
// on-screen keyboards lack.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { DisposableStore, listen, toDisposable } from './disposables';

/** Matches screens driven by a finger, which lack Esc, Tab, Ctrl, Alt, arrow and function keys. */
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

/** F1 to F12 as xterm sends them: SS3 for the first four, CSI numbers with gaps after. */
const FUNCTION_KEYS: KeySpec[] = ['\x1bOP', '\x1bOQ', '\x1bOR', '\x1bOS', 15, 17, 18, 19, 20, 21, 23, 24].map((code, index) => ({
  label: `F${index + 1}`,
  title: `F${index + 1}`,
  sequence: () => (typeof code === 'string' ? code : `${ESC}[${code}~`),
}));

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

/** What the bar does beyond sending keys. */
export interface KeyBarActions {
  send(sequence: string): void;
  /** Pastes the clipboard's text, as the browser allows. */
  paste(): void;
}

/**
 * Rows of keys under the terminal on touch screens. Ctrl and Alt latch: the
 * next character typed on the on-screen keyboard is sent as its control
 * character, or after an Escape (as a terminal sends Alt). The F button shows
 * a row of function keys; Paste pastes the clipboard.
 */
export class TouchKeyBar implements IDisposable {
  private readonly disposables = new DisposableStore();
  private readonly ctrlButton: HTMLButtonElement;
  private readonly altButton: HTMLButtonElement;
  private readonly functionButton: HTMLButtonElement;
  private readonly functionRow: HTMLElement;
  private ctrlLatched = false;
  private altLatched = false;
  /** Off for a page whose typing the console does not take (a viewer): the bar is hidden. */
  private enabled = true;
  private readonly touchScreen = window.matchMedia(TOUCH_QUERY);

  constructor(
    private readonly element: HTMLElement,
    private readonly terminal: Terminal,
    private readonly actions: KeyBarActions,
  ) {
    const keys = this.addRow();
    this.functionRow = this.addRow();
    EDITING_KEYS.forEach((key) => this.addKey(keys, key));
    this.ctrlButton = this.addButton(keys, 'Ctrl', 'Control: applies to the next key', () => this.setCtrlLatched(!this.ctrlLatched));
    this.altButton = this.addButton(keys, 'Alt', 'Alt: applies to the next key', () => this.setAltLatched(!this.altLatched));
    this.setCtrlLatched(false);
    this.setAltLatched(false);
    CURSOR_KEYS.forEach((key) => this.addKey(keys, key));
    this.functionButton = this.addButton(keys, 'F', 'Function keys', () => this.showFunctionKeys(this.functionRow.hidden));
    this.addButton(keys, 'Paste', 'Paste', () => actions.paste());
    FUNCTION_KEYS.forEach((key) => this.addKey(this.functionRow, key));
    this.showFunctionKeys(false);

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

  /** Applies a latched Ctrl and Alt to typed `data`, releasing the latches. */
  transformInput(data: string): string {
    let typed = data;
    if (this.ctrlLatched) {
      this.setCtrlLatched(false);
      typed = controlCharacter(typed) ?? typed;
    }
    if (this.altLatched) {
      this.setAltLatched(false);
      typed = ESC + typed;
    }
    return typed;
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

  private setAltLatched(latched: boolean): void {
    this.altLatched = latched;
    this.altButton.setAttribute('aria-pressed', String(latched));
  }

  private showFunctionKeys(shown: boolean): void {
    this.functionRow.hidden = !shown;
    this.functionButton.setAttribute('aria-pressed', String(shown));
  }

  private addRow(): HTMLElement {
    const row = document.createElement('div');
    row.className = 'key-row';
    this.element.append(row);
    return row;
  }

  private addKey(row: HTMLElement, key: KeySpec): void {
    // A latched Alt applies to the keys of the bar too: Alt+F4, Alt+←.
    this.addButton(row, key.label, key.title, () => this.actions.send(this.transformInput(key.sequence(this.terminal))));
  }

  private addButton(row: HTMLElement, label: string, title: string, press: () => void): HTMLButtonElement {
    const button = document.createElement('button');
    button.type = 'button';
    button.tabIndex = -1;
    button.textContent = label;
    button.title = title;
    button.setAttribute('aria-label', title);
    row.append(button);
    // Keep the focus (and the on-screen keyboard) on the terminal.
    this.disposables.add(listen(button, 'pointerdown', (event) => event.preventDefault()));
    this.disposables.add(listen(button, 'click', () => {
      press();
      this.terminal.focus();
    }));
    return button;
  }
}
