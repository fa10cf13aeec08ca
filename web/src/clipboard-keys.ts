// The desktop keys that copy and paste without taking Ctrl+C and Ctrl+V from
// the program in the terminal.
import type { Terminal } from '@xterm/xterm';

/**
 * Copy and paste keys of desktop terminals, where Ctrl+C and Ctrl+V belong
 * to the program: Ctrl+Shift+C and Ctrl+Insert copy the selection,
 * Ctrl+Shift+V and Shift+Insert paste. Pasting is left to the browser, whose
 * paste event xterm.js turns into input (bracketed when the program asks).
 */
export function handleClipboardKey(terminal: Terminal, event: KeyboardEvent): boolean {
  if (event.type !== 'keydown' || event.isComposing || event.altKey || event.metaKey) {
    return false;
  }
  const key = event.key.toLowerCase();
  const copy = (event.ctrlKey && event.shiftKey && key === 'c') || (event.ctrlKey && !event.shiftKey && key === 'insert');
  const paste = (event.ctrlKey && event.shiftKey && key === 'v') || (event.shiftKey && !event.ctrlKey && key === 'insert');
  if (copy) {
    // Also keeps Ctrl+Shift+C from opening the browser's element inspector.
    event.preventDefault();
    copySelection(terminal);
  }
  return copy || paste;
}

/** Puts the selection on the clipboard, if there is one. */
export function copySelection(terminal: Terminal): void {
  if (!terminal.hasSelection()) {
    return;
  }
  const text = terminal.getSelection();
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).catch(() => copyThroughCopyEvent());
  } else {
    copyThroughCopyEvent();
  }
}

// Without the asynchronous clipboard (a plain-http page on another host), a
// copy command makes xterm.js's own copy handler put the selection on it.
function copyThroughCopyEvent(): void {
  document.execCommand('copy');
}
